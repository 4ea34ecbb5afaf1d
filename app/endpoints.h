// Where each environment's services live. Every URL is formed when a request
// is made, from the environment current at that moment. Tests inject their
// own (loopback servers); the app uses the deployment data.
#pragma once

#include <functional>
#include <string>

#include "app/options.h"

namespace pexamo {

struct Endpoints {
  // Base URLs: scheme, host and optional port, no path ("https://host").
  std::string desktopSignInBaseURL;
  std::string customerApiBaseURL;
  std::string accountApiBaseURL;
  std::string redirectBaseURL;
  // The host of the deep links (a host name only).
  std::string mobileLinkHost;

  // The desktop sign-in page: the sign-in base followed by "/auth-desktop".
  std::string desktopSignInURL() const;

  // The deployment's hosts for `environment`, all over https.
  static Endpoints forEnvironment(Environment environment);
};

using EndpointsProvider = std::function<Endpoints(Environment)>;

// A base URL followed by an absolute path; a "/" that ends the base is not
// doubled.
std::string joinURL(std::string_view base, std::string_view absolutePath);

}  // namespace pexamo
