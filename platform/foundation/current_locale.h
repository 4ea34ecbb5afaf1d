// The process's current locale as observers see it: setting it posts
// kCurrentLocaleDidChangeNotification on the default notification centre, so
// that what reports the locale (the reporting SDK's device context, for one)
// follows a change the app makes at run time.
#pragma once

#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kCurrentLocaleDidChangeNotification =
    "NSCurrentLocaleDidChangeNotification";

// The current locale's identifier in ICU form ("de_DE").
std::string currentLocaleIdentifier();

// Makes `identifier` the process's current locale (nullopt: the one the
// environment names again) and posts the notification on the calling
// thread, after the change is visible. Nothing is posted when the
// identifier stays the same.
void setCurrentLocale(std::optional<std::string> identifier);

}  // namespace platform
