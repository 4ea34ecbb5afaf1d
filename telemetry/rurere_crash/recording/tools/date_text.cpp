/*
 * Converts seconds since 1970 to UTC calendar fields by integer arithmetic alone, and prints those
 * fields as fixed-width text.
 */
#include "telemetry/rurere_crash/recording/tools/date_text.h"

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/format.h"

RurereCrashUTCFields utc_fields(time_t seconds) {
  // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar.
  std::int64_t days = static_cast<std::int64_t>(seconds) / 86400;
  std::int64_t secondOfDay = static_cast<std::int64_t>(seconds) % 86400;
  // Division truncates toward zero, so earlier times need a correction: -1 gives day 0 and second
  // -1, which becomes day -1 and second 86399.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  // Moves day 0 to 1 March of year 0, so a leap day falls at the end of its year.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  // Months count from March: index 0 is March, index 10 is January of the next calendar year.
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, secondOfDay};
}

void utc_date_string(time_t seconds, char* buffer21) {
  const RurereCrashUTCFields f = utc_fields(seconds);
  rurerecrash_format(buffer21, 21, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", f.year, f.month,
                     f.day, f.secondOfDay / 3600, f.secondOfDay / 60 % 60, f.secondOfDay % 60);
}
