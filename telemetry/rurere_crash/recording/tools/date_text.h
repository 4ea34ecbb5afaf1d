// UTC date text for crash reports: "YYYY-MM-DDTHH:MM:SSZ".
//
// Async-signal-safe: computed from the seconds alone (no time-zone files, no
// locale, no locks). Any thread may call.
#pragma once

#include <ctime>

// The UTC calendar fields of a time in seconds since 1970.
struct RurereCrashUTCFields {
  long long year, month, day, secondOfDay;
};
RurereCrashUTCFields utc_fields(time_t seconds);

// buffer must hold at least 21 bytes.
void utc_date_string(time_t seconds, char* buffer21);
