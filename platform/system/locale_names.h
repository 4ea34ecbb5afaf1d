// Names of a locale as a person reads them, in that locale's own language:
// "Deutsch (Deutschland)" for "de_DE", and the name of the calendar the
// locale uses ("Gregorianischer Kalender"; "Buddhist Calendar" for "th_TH",
// or whatever an "@calendar=" keyword asks for). From ICU's locale data.
// Thread-safe; results are cached per identifier.
#pragma once

#include <string>

namespace platform::system {

// The locale's name of itself; the identifier when ICU has no name for it.
std::string localeDisplayName(const std::string& identifier);

// The locale's name of its own calendar; "Gregorian Calendar" when ICU
// cannot tell.
std::string localeCalendarName(const std::string& identifier);

}  // namespace platform::system
