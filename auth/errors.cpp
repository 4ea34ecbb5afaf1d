/*
 * Turns the two error enumerations into text and decides which failures mean that the user has to
 * sign in again. Both localized texts come from one helper, and mapNetworkingError asks
 * isAuthenticationRequired, so the two cannot disagree about a failure.
 */
#include "auth/errors.h"

namespace varnel::auth {
namespace {

std::string genericText(const char* domain, std::int64_t code) {
  return "The operation couldn\u2019t be completed. (" + std::string(domain) + " error " +
         std::to_string(code) + ".)";
}

}  // namespace

std::string AuthenticationServiceError::debugDescription() const {
  switch (kind_) {
    case Kind::failToOpenBrowser:
      return "Fail to open browser";
    case Kind::failToGetAuthCodeFromURL:
      return "Fail to get auth code from URL";
    case Kind::invalidAuthCode:
      return "Invalid auth code";
    case Kind::invalidCredentials:
      return "Invalid credentials";
    case Kind::failToCreateChildSession:
      return "Fail to create child session";
    case Kind::authenticationRequired:
      return "Authentication required";
  }
  return "Unknown";
}

std::string AuthenticationServiceError::localizedDescription() const {
  // The override of code() returns a value for every case, so the dereference holds. The number is
  // the case's position, so reordering the enum changes this text.
  return genericText(kDomain, *code());
}

std::string AuthNetworkingError::description() const {
  switch (kind_) {
    case Kind::httpError:
      // An httpError made with the plain constructor carries no status and prints as code 0.
      return "httpError(code: " + std::to_string(statusCode_.value_or(0)) + ")";
    case Kind::failToConstructURL:
      return "failToConstructURL";
    case Kind::invalidServerResponse:
      return "invalidServerResponse";
    case Kind::unsupportedOperation:
      return "unsupportedOperation";
    case Kind::authenticationRequired:
      return "authenticationRequired";
    case Kind::badRequest:
      return "badRequest";
  }
  return "unknown";
}

std::string AuthNetworkingError::localizedDescription() const {
  return genericText(kDomain, *code());
}

bool isAuthenticationRequired(const platform::Error& error) {
  if (const auto* networking = error.as<AuthNetworkingError>()) {
    // Only the case counts: an httpError with status 401 gives false here.
    return networking->kind() == AuthNetworkingError::Kind::authenticationRequired ||
           networking->kind() == AuthNetworkingError::Kind::badRequest;
  }
  // Accepting the facade's own error makes the mapping repeatable: an error that was already
  // mapped maps to an equal one.
  if (const auto* service = error.as<AuthenticationServiceError>()) {
    return service->kind() == AuthenticationServiceError::Kind::authenticationRequired;
  }
  return false;
}

platform::Error mapNetworkingError(const platform::Error& error) {
  if (isAuthenticationRequired(error)) {
    return AuthenticationServiceError(AuthenticationServiceError::Kind::authenticationRequired);
  }
  return error;
}

}  // namespace varnel::auth
