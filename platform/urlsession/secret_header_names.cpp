/*
 * Compares a name with each entry of the shared list, whole and ignoring case: "cookie" matches,
 * "X-Cookie" does not.
 */
#include "platform/urlsession/secret_header_names.h"

#include <algorithm>

#include "platform/urlsession/http_header_fields.h"

namespace platform {

bool isSecretHeaderName(std::string_view name) {
  return std::any_of(kSecretHeaderNames.begin(), kSecretHeaderNames.end(),
                     [name](std::string_view secret) { return equalsIgnoringCase(name, secret); });
}

}  // namespace platform
