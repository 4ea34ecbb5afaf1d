// RurereLocale: whether the user's clock shows 24-hour time. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace rurere {

class RurereLocale final {
 public:
  // From the user's time locale (LC_ALL, LC_TIME, LANG).
  static bool timeIs24HourFormat();
  // From the named locale; an unknown name counts as the "C" locale, which
  // shows 24-hour time.
  static bool timeIs24HourFormat(const std::string& localeName);
  // The rule itself, on a strftime time format: no AM/PM marker and no
  // 12-hour field.
  static bool formatIs24Hour(std::string_view timeFormat);
};

}  // namespace rurere
