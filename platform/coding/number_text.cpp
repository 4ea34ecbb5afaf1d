/*
 * Formats through one template so that std::to_chars sees the value's own type: 0.1f gives "0.1",
 * not the longer digits of its double.
 */
#include "platform/coding/number_text.h"

#include <charconv>
#include <cmath>

namespace platform::coding {
namespace {
template <class T>
std::string format(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string out(buffer, end);
  // Exponent forms such as "1e+20" stay unchanged; "2" becomes "2.0".
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}
}  // namespace

std::string shortestText(double value) {
  return format(value);
}
std::string shortestText(float value) {
  return format(value);
}

}  // namespace platform::coding
