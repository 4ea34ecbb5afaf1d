// UTC date text for crash reports: "YYYY-MM-DDTHH:MM:SSZ".
//
// Async-signal-safe: computed from the seconds alone (no time-zone files, no
// locale, no locks). Any thread may call.
#pragma once

#include <ctime>

// buffer must hold at least 21 bytes.
void utc_date_string(time_t seconds, char* buffer21);
