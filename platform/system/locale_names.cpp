/*
 * Asks ICU for a locale's own name and the name of its calendar, and keeps both in a mutex-guarded
 * map for the whole process. Both public functions go through namesOf, so a request for one name
 * also prepares the other. Where ICU has no answer, the identifier or the fixed calendar name
 * stands in.
 */
#include "platform/system/locale_names.h"

#include <unicode/calendar.h>
#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

namespace platform::system {
namespace {

constexpr const char* kFallbackCalendarName = "Gregorian Calendar";

struct Names {
  std::string displayName;
  std::string calendarName;
};

Names computeNames(const std::string& identifier) {
  // The defaults are filled in first so that each early return below hands back usable names.
  Names names{identifier, kFallbackCalendarName};
  const icu::Locale locale(identifier.c_str());
  if (locale.isBogus()) return names;

  icu::UnicodeString display;
  locale.getDisplayName(locale, display);
  if (!display.isBogus() && display.length() > 0) {
    // toUTF8String appends to its target, so the default has to be cleared first.
    names.displayName.clear();
    display.toUTF8String(names.displayName);
  }

  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
  if (U_FAILURE(status) || !calendar) return names;
  const char* type = calendar->getType();
  const std::unique_ptr<icu::LocaleDisplayNames> localized(
      icu::LocaleDisplayNames::createInstance(locale));
  if (type == nullptr || !localized) return names;
  icu::UnicodeString calendarName;
  // The calendar type is a keyword value such as "gregorian"; this call translates it into the
  // locale's language.
  localized->keyValueDisplayName("calendar", type, calendarName);
  if (!calendarName.isBogus() && calendarName.length() > 0) {
    names.calendarName.clear();
    calendarName.toUTF8String(names.calendarName);
  }
  return names;
}

// Every event asks; building ICU calendars each time would cost more than
// the rest of the context.
Names namesOf(const std::string& identifier) {
  struct Cache {
    std::mutex mutex;
    std::map<std::string, Names> entries;
  };
  // Never destroyed: background threads may still ask while statics go.
  static auto* const cache = new Cache;
  {
    const std::lock_guard lock(cache->mutex);
    if (const auto found = cache->entries.find(identifier); found != cache->entries.end())
      return found->second;
  }
  // The work is done without the lock so that slow ICU calls do not hold up other threads. Two
  // threads may compute the same identifier; emplace keeps the entry stored first and both return
  // that one.
  Names names = computeNames(identifier);
  const std::lock_guard lock(cache->mutex);
  // The map is emptied once it holds 65 entries, which bounds its size. Callers hold copies, so
  // clearing does not affect them.
  if (cache->entries.size() > 64) cache->entries.clear();
  return cache->entries.emplace(identifier, std::move(names)).first->second;
}

}  // namespace

std::string localeDisplayName(const std::string& identifier) {
  return namesOf(identifier).displayName;
}

std::string localeCalendarName(const std::string& identifier) {
  return namesOf(identifier).calendarName;
}

}  // namespace platform::system
