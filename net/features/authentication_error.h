// The errors of AuthenticationInterceptor: no credential to apply, or a
// refresh refused because too many happened within the refresh window.
// An immutable value; equal when the kinds are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace pneumatic {

class AuthenticationError final : public platform::TypedError<AuthenticationError> {
 public:
  enum class Kind { missingCredential, excessiveRefresh };

  explicit AuthenticationError(Kind kind) : kind_(kind) {}
  static AuthenticationError missingCredential() {
    return AuthenticationError(Kind::missingCredential);
  }
  static AuthenticationError excessiveRefresh() {
    return AuthenticationError(Kind::excessiveRefresh);
  }

  Kind kind() const { return kind_; }

  // "missingCredential" or "excessiveRefresh".
  std::string description() const override;
  std::string localizedDescription() const override;
  std::optional<std::string> domain() const override;
  std::optional<std::int64_t> code() const override;

  bool operator==(const AuthenticationError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace pneumatic

template <>
struct std::hash<pneumatic::AuthenticationError> {
  std::size_t operator()(const pneumatic::AuthenticationError& error) const noexcept {
    return std::hash<int>{}(static_cast<int>(error.kind()));
  }
};
