/*
 * Builds platform errors in the SDK's domain, using the enum's number as the code. The variants
 * differ in what they add to the description: nothing, an underlying error in the user info, or
 * the text of a system error number.
 */
#include "telemetry/rurere/core/errors.h"

#include <string.h>

#include <charconv>

namespace rurere {

platform::Error error_with_description(RurereError code, std::string_view description) {
  return platform::Error::make(std::string(kRurereErrorDomain), static_cast<std::int64_t>(code),
                               std::string(description));
}

platform::Error error_with_underlying_error(RurereError code, std::string_view description,
                                            const platform::Error& underlying) {
  auto userInfo = platform::Value::dictionary();
  userInfo[platform::ErrorKey::localizedDescription] = platform::Value(description);
  userInfo[platform::ErrorKey::underlyingError] = platform::Value(underlying);
  return platform::Error::make(std::string(kRurereErrorDomain), static_cast<std::int64_t>(code),
                               std::string(description), std::move(userInfo));
}

platform::Error error_with_kern_return(RurereError code, std::string_view description,
                                       int errorNumber) {
  std::string text(description);
  text += " (";
  // strerrordesc_np is not translated, unlike strerror.
  if (const char* reason = strerrordesc_np(errorNumber)) {
    text += reason;
  } else {
    // The longest 32-bit value, "-2147483648", takes 11 characters, so the conversion fits.
    // to_chars writes no terminator, hence the append by range.
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, errorNumber).ptr;
    text += "Unknown error ";
    text.append(number, end);
  }
  text += ')';
  return error_with_description(code, text);
}

}  // namespace rurere
