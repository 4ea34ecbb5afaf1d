// The deep link that drives the app under test:
//   <bundle identifier>://<mobile link host>/unlock?<code>&activation_type=<source>
//   <bundle identifier>://<mobile link host>/diags?activation_type=<source>
// Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "app/options.h"

namespace pexamo {

struct DeepLinkComponents {
  std::string scheme;  // the bundle identifier of the app under test, as entered
  std::string host;    // the mobile link host
  URLAction action = URLAction::unlock;
  // The child-session code: a query item named by it, without value. Used for
  // `unlock` only.
  std::optional<std::string> code;
  URLSource source = URLSource::varnelDesktop;
};

// The link's text, or nullopt when the components form no URL: a scheme that
// is not one (empty, or not starting with a letter, or holding characters
// other than letters, digits, "+", "-" and "."), or `unlock` without a code.
// What a query cannot hold is percent-encoded (blanks as %20), and so are
// "&", "=" and "#" inside the code, so that a code is always the one item it
// was meant to be; "+" stays as it is.
std::optional<std::string> buildDeepLink(const DeepLinkComponents& components);

}  // namespace pexamo
