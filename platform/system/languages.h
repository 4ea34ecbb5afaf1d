// The user's preferred languages and current locale, from the environment.
//
// Only environment variables are read (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// never the C library's current locale: that one is whatever setlocale() last
// made it (Qt sets it from the environment at start), and nothing here may
// change with it. All functions are pure given the lookup and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/environment.h"

namespace platform::system {

// The identifier given for the C and POSIX locales (and when no locale is set).
inline constexpr std::string_view kPosixLocaleIdentifier = "en_US_POSIX";
// The only preferred language when the environment names none.
inline constexpr std::string_view kFallbackLanguageTag = "en-US";

// A POSIX locale name ("de_DE.UTF-8@euro") as a language tag ("de-DE"): the
// codeset and modifier are dropped, "_" becomes "-", the language is written in
// lower case, a region in upper case and a script in title case. C, POSIX
// (with any codeset) and malformed names give nullopt.
std::optional<std::string> languageTagFromPosixLocale(std::string_view posixName);

// A POSIX locale name as an ICU locale identifier ("en_US.UTF-8@euro" gives
// "en_US"). C, POSIX and malformed names give nullopt.
std::optional<std::string> localeIdentifierFromPosixLocale(std::string_view posixName);

// The locale that selects message texts: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG, as written in the environment; nullopt when none is set.
std::optional<std::string> messagesLocaleName(const EnvironmentLookup& env = processEnvironment());

// The user's preferred languages as language tags, most preferred first, without
// duplicates: the colon-separated entries of LANGUAGE, then the messages locale
// (see messagesLocaleName). As in the C library's message lookup, LANGUAGE is
// ignored when the messages locale is C or POSIX (or unset). Never empty: when
// nothing usable is set the list is {"en-US"}, the language of untranslated text.
std::vector<std::string> preferredLanguages(const EnvironmentLookup& env = processEnvironment());

// The identifier of the user's current locale in ICU form ("en_US"), from the
// messages locale; "en_US_POSIX" for C, POSIX, unset or malformed values.
std::string currentLocaleIdentifier(const EnvironmentLookup& env);

// The process's current locale: the one set with setCurrentLocaleIdentifier,
// else the one the process environment names (as above).
std::string currentLocaleIdentifier();

// Replaces the process's current locale identifier ("de_DE"); nullopt goes
// back to the environment's. The C library's locale is left alone (nothing
// may depend on it). Callers that must tell observers use
// platform::setCurrentLocale (foundation), which posts the change.
void setCurrentLocaleIdentifier(std::optional<std::string> identifier);

}  // namespace platform::system
