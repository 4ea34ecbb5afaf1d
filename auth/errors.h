// The account library's error enumerations that belong to no single class:
// the facade's AuthenticationServiceError and the account API client's
// AuthNetworkingError.
//
// Both are platform typed errors (thrown as themselves, carried as
// platform::Error). As the platform bridges such enumerations, each reports
// the domain "VarnelAuth.<type name>" and its case's position as code, and a
// generic localized text built from the two; the case's own text is the
// description. No error here carries a token or any other secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace varnel::auth {

class AuthenticationServiceError final : public platform::TypedError<AuthenticationServiceError> {
 public:
  enum class Kind {
    failToOpenBrowser,
    failToGetAuthCodeFromURL,
    invalidAuthCode,
    invalidCredentials,
    failToCreateChildSession,
    authenticationRequired,
  };

  static constexpr const char* kDomain = "VarnelAuth.AuthenticationServiceError";

  explicit AuthenticationServiceError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  // "Fail to open browser", "Authentication required", ...
  std::string debugDescription() const;

  std::string description() const override { return debugDescription(); }
  // "The operation couldn’t be completed. (VarnelAuth.AuthenticationServiceError error 5.)"
  std::string localizedDescription() const override;
  std::optional<std::string> domain() const override { return kDomain; }
  std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

  friend bool operator==(const AuthenticationServiceError& a,
                         const AuthenticationServiceError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

class AuthNetworkingError final : public platform::TypedError<AuthNetworkingError> {
 public:
  enum class Kind {
    httpError,
    failToConstructURL,
    invalidServerResponse,
    unsupportedOperation,
    authenticationRequired,
    badRequest,
  };

  static constexpr const char* kDomain = "VarnelAuth.AuthNetworkingError";

  explicit AuthNetworkingError(Kind kind) noexcept : kind_(kind) {}
  // httpError(code:) with the status code.
  static AuthNetworkingError httpError(int statusCode) noexcept {
    AuthNetworkingError error(Kind::httpError);
    error.statusCode_ = statusCode;
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  // The status of httpError(code:); none for the other cases.
  std::optional<int> httpStatusCode() const noexcept { return statusCode_; }

  // The case as written: "httpError(code: 500)", "badRequest", ...
  std::string description() const override;
  std::string localizedDescription() const override;
  std::optional<std::string> domain() const override { return kDomain; }
  std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

  friend bool operator==(const AuthNetworkingError& a, const AuthNetworkingError& b) noexcept {
    return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_;
  }

 private:
  Kind kind_;
  std::optional<int> statusCode_;
};

// The facade's one mapping of failures: authentication required and bad
// request of the account API (and the facade's own authentication required)
// become AuthenticationServiceError::authenticationRequired; anything else is
// returned as it is.
platform::Error mapNetworkingError(const platform::Error& error);
// Whether `error` counts as "authentication required" under that mapping.
bool isAuthenticationRequired(const platform::Error& error);

}  // namespace varnel::auth
