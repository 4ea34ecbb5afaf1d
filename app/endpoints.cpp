/*
 * Builds the service URLs from the deployment's host names and joins paths onto them.
 */
#include "app/endpoints.h"

#include "pexamo/deployment.h"

namespace pexamo {

std::string joinURL(std::string_view base, std::string_view absolutePath) {
  if (!base.empty() && base.back() == '/' && !absolutePath.empty() && absolutePath.front() == '/') {
    base.remove_suffix(1);
  }
  std::string url(base);
  url.append(absolutePath);
  return url;
}

std::string Endpoints::desktopSignInURL() const {
  return joinURL(desktopSignInBaseURL, "/auth-desktop");
}

Endpoints Endpoints::forEnvironment(Environment environment) {
  // There is no default label, so that compilers which check enum switches can point out an
  // environment added later.
  switch (environment) {
    case Environment::production:
      break;
  }
  const auto https = [](std::string_view host) { return "https://" + std::string(host); };
  return Endpoints{
      .desktopSignInBaseURL = https(deployment::kProductionDesktopSignInHost),
      .customerApiBaseURL = https(deployment::kProductionCustomerApiHost),
      .accountApiBaseURL = https(deployment::kProductionAccountApiHost),
      .redirectBaseURL = https(deployment::kProductionRedirectHost),
      .mobileLinkHost = std::string(deployment::kProductionMobileLinkHost),
  };
}

}  // namespace pexamo
