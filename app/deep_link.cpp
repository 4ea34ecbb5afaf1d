#include "app/deep_link.h"

#include <boost/url/url.hpp>
#include <exception>

namespace pexamo {

std::optional<std::string> buildDeepLink(const DeepLinkComponents& components) {
  if (components.action == URLAction::unlock && !components.code) return std::nullopt;
  try {
    boost::urls::url url;
    // Boost.URL refuses a text that is not a scheme (by throwing); the
    // identifier check lets some of those through, e.g. a leading digit.
    url.set_scheme(components.scheme);
    url.set_host(components.host);
    url.set_path(std::string(deepLinkPath(components.action)));
    auto params = url.params();
    if (components.action == URLAction::unlock) {
      params.append(boost::urls::param_view(*components.code, boost::urls::no_value));
    }
    params.append(boost::urls::param_view("activation_type", activationType(components.source)));
    return std::string(url.buffer());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pexamo
