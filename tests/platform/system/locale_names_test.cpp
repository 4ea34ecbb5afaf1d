/*
 * Checks the names that locales give themselves and their calendars, and the override of the
 * process locale. The override outlives a single call, so the test that sets it also clears it.
 */
#include "platform/system/locale_names.h"

#include <gtest/gtest.h>

#include "platform/system/languages.h"

namespace platform::system {
namespace {

TEST(LocaleNamesTest, ALocaleNamesItselfAndItsCalendarInItsOwnLanguage) {
  struct Case {
    const char* identifier;
    // Null leaves the display name unchecked: the rows with a calendar keyword are only about the
    // calendar.
    const char* displayName;
    const char* calendarName;
  };
  const Case cases[] = {
      {"en_US", "English (United States)", "Gregorian Calendar"},
      {"de_DE", "Deutsch (Deutschland)", "Gregorianischer Kalender"},
      {"fr_FR", "français (France)", "calendrier grégorien"},
      // The calendar follows the locale, or the keyword that names one.
      {"en_US@calendar=buddhist", nullptr, "Buddhist Calendar"},
      {"en_US@calendar=japanese", nullptr, "Japanese Calendar"},
  };
  for (const auto& c : cases) {
    if (c.displayName) {
      EXPECT_EQ(localeDisplayName(c.identifier), c.displayName) << c.identifier;
    }
    EXPECT_EQ(localeCalendarName(c.identifier), c.calendarName) << c.identifier;
  }
  // A locale whose own calendar is not the Gregorian one.
  EXPECT_NE(localeCalendarName("th_TH"), localeCalendarName("th_TH@calendar=gregorian"));
}

TEST(LocaleNamesTest, TheProcessLocaleCanBeSetAndGivenBack) {
  // Read before the override as the reference for the last check, since the value depends on the
  // environment the tests run in.
  const std::string fromEnvironment = currentLocaleIdentifier();
  setCurrentLocaleIdentifier("pt_BR");
  EXPECT_EQ(currentLocaleIdentifier(), "pt_BR");
  setCurrentLocaleIdentifier(std::nullopt);
  EXPECT_EQ(currentLocaleIdentifier(), fromEnvironment);
}

}  // namespace
}  // namespace platform::system
