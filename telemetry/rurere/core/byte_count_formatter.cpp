/*
 * Scales a byte count down to the largest fitting unit, cuts the fraction and writes the digits
 * with thousands separators.
 */
#include "telemetry/rurere/core/byte_count_formatter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace rurere {

std::string RurereByteCountFormatter::bytesCountDescription(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits = {"bytes", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 becomes 1.5 and prints as "1 KB"; GB is the last unit, so larger values just keep
  // growing.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  const auto whole = static_cast<std::uint64_t>(std::floor(value));
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
  const std::string_view number(digits, static_cast<std::size_t>(end - digits));
  std::string text;
  for (std::size_t i = 0; i < number.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in "4096", at i = 1, three remain,
    // giving "4,096".
    if (i > 0 && (number.size() - i) % 3 == 0) text += ',';
    text += number[i];
  }
  text += ' ';
  text += kUnits[unit];
  return text;
}

}  // namespace rurere
