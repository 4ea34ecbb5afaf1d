// Feeds arbitrary texts to the two parsers of outside URLs in the app: the
// deep-link builder (scheme typed by the developer, code issued by a server)
// and the desktop sign-in's callback URL. Neither may crash; a link built is
// always one URL whose scheme is the one given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/deep_link.h"
#include "app/web_authentication_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Scheme and code are separated by the first NUL byte, if any.
  const auto cut = input.find('\0');
  const std::string scheme = input.substr(0, cut);
  const std::string code = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  for (const auto action : {pexamo::URLAction::unlock, pexamo::URLAction::diags}) {
    const auto link = pexamo::buildDeepLink(
        {scheme, "link.example.test", action, code, pexamo::URLSource::webQR});
    if (link && link->rfind(scheme + "://link.example.test/", 0) != 0) std::abort();
  }

  try {
    (void)pexamo::handleWebAuthCallback(input, std::nullopt);
  } catch (const pexamo::WebAuthenticationSession::Error&) {
  }
  return 0;
}
