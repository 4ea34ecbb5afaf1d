/*
 * Derives an error's texts and numeric code from its kind alone, under one fixed domain.
 */
#include "net/features/authentication_error.h"

namespace pneumatic {

std::string AuthenticationError::description() const {
  switch (kind_) {
    case Kind::missingCredential:
      return "missingCredential";
    case Kind::excessiveRefresh:
      return "excessiveRefresh";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "unknown";
}

std::string AuthenticationError::localizedDescription() const {
  switch (kind_) {
    case Kind::missingCredential:
      return "The request could not be authenticated: no credential is available.";
    case Kind::excessiveRefresh:
      return "The credential was refreshed too often within the refresh window.";
  }
  return description();
}

std::optional<std::string> AuthenticationError::domain() const {
  return "pneumatic.AuthenticationError";
}

std::optional<std::int64_t> AuthenticationError::code() const {
  // The code is the enumerator's position, missingCredential 0 and excessiveRefresh 1, so
  // reordering Kind changes the reported codes.
  return static_cast<std::int64_t>(kind_);
}

}  // namespace pneumatic
