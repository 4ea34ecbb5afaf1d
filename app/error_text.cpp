/*
 * Formats the generic error sentence from a type name and a number.
 */
#include "app/error_text.h"

#include <charconv>

namespace pexamo {

std::string genericErrorDescription(std::string_view typeName, std::int64_t code) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion always
  // fits.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), code).ptr;
  std::string text = "The operation couldn\u2019t be completed. (";
  text.append(typeName);
  text.append(" error ");
  text.append(digits, end);
  text.append(".)");
  return text;
}

}  // namespace pexamo
