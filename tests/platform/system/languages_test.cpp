/*
 * Checks how the language list and the locale identifier are derived from environment variables.
 * Two tables drive the code through a lookup built by environmentFrom, so those cases leave the
 * process environment alone. The last test calls the overloads that take no lookup and read the
 * real environment, and so changes it under a guard that puts it back.
 */
#include "platform/system/languages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::environmentFrom;

struct LanguageCase {
  const char* title;
  // A name left out looks unset to the code under test, while one mapped to "" is present but
  // empty; the row with an empty LC_ALL depends on that difference.
  std::map<std::string, std::string> env;
  // Compared as a whole, so order and repeats count: LANGUAGE de_DE:fr:de_DE:en with LANG
  // en_US.UTF-8 loses its second de_DE and gets en-US at the end.
  std::vector<std::string> languages;
};

TEST(PreferredLanguages, FollowsTheEnvironmentRules) {
  const std::vector<LanguageCase> cases = {
      {"codeset dropped, underscore to dash", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {"LANGUAGE list first, then the messages locale, without duplicates",
       {{"LANGUAGE", "de_DE:fr:de_DE:en"}, {"LANG", "en_US.UTF-8"}},
       {"de-DE", "fr", "en", "en-US"}},
      {"messages locale already in LANGUAGE",
       {{"LANGUAGE", "pt_BR:de"}, {"LANG", "de.UTF-8"}},
       {"pt-BR", "de"}},
      {"C, POSIX and empty entries of LANGUAGE skipped",
       {{"LANGUAGE", "C:pt_BR::POSIX:C.UTF-8"}, {"LANG", "pt_PT.UTF-8"}},
       {"pt-BR", "pt-PT"}},
      {"LANGUAGE ignored when the locale is C", {{"LANGUAGE", "fr:de"}, {"LANG", "C"}}, {"en-US"}},
      {"LANGUAGE ignored when the locale is C.UTF-8",
       {{"LANGUAGE", "fr"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       {"en-US"}},
      {"LANGUAGE ignored when LC_ALL is POSIX",
       {{"LANGUAGE", "fr"}, {"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}},
       {"en-US"}},
      {"LANGUAGE ignored without any locale", {{"LANGUAGE", "fr"}}, {"en-US"}},
      {"nothing set", {}, {"en-US"}},
      {"LC_ALL wins over LC_MESSAGES and LANG",
       {{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       {"it-IT"}},
      {"empty LC_ALL is unset",
       {{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       {"fr-FR"}},
      {"modifier dropped", {{"LANG", "de_DE@euro"}}, {"de-DE"}},
      {"codeset and modifier dropped", {{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {"case made canonical", {{"LANG", "EN_us.utf8"}}, {"en-US"}},
      {"script subtag kept in title case", {{"LANG", "zh_hant_TW.UTF-8"}}, {"zh-Hant-TW"}},
      {"malformed entries skipped",
       {{"LANGUAGE", "d!e:x:de/../fr:es"}, {"LANG", "nl_NL.UTF-8"}},
       {"es", "nl-NL"}},
      {"malformed messages locale gives no entry", {{"LANGUAGE", "de"}, {"LANG", "e!x"}}, {"de"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredLanguages(environmentFrom(c.env)), c.languages) << c.title;
  }
}

struct IdentifierCase {
  std::map<std::string, std::string> env;
  // Keeps the underscores that the language list turns into dashes; where no usable locale is set
  // it is en_US_POSIX, not a plain en_US.
  std::string identifier;
};

TEST(CurrentLocaleIdentifier, IsTheMessagesLocaleInIcuForm) {
  const std::vector<IdentifierCase> cases = {
      {{{"LANG", "en_US.UTF-8@euro"}}, "en_US"},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE"},
      {{{"LANG", "de"}}, "de"},
      {{{"LANG", "zh_Hant_TW"}}, "zh_Hant_TW"},
      {{{"LANG", "C"}}, "en_US_POSIX"},
      {{{"LANG", "POSIX"}}, "en_US_POSIX"},
      {{{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
      {{}, "en_US_POSIX"},
      {{{"LANGUAGE", "fr"}}, "en_US_POSIX"},
      {{{"LANG", "e!x"}}, "en_US_POSIX"},
      {{{"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr_CA"},
      {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "en_US.UTF-8"}}, "pt_BR"},
  };
  for (const auto& c : cases) {
    // The at call is reached only once count has found LANG, as at throws on a missing key; rows
    // without LANG print the placeholder.
    EXPECT_EQ(currentLocaleIdentifier(environmentFrom(c.env)), c.identifier)
        << (c.env.count("LANG") ? c.env.at("LANG") : std::string("(no LANG)"));
  }
}

TEST(PreferredLanguages, DefaultOverloadsReadTheProcessEnvironment) {
  testing::ScopedEnvironment env;
  // Both variables outrank LANG, so values inherited from the shell that started the test would
  // hide the ja_JP set below.
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
  env.set("LANG", "ja_JP.UTF-8");
  env.set("LANGUAGE", "ko:ja");
  // The ja of LANGUAGE and the ja-JP of LANG are different tags, so neither is dropped as a
  // duplicate.
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"ko", "ja", "ja-JP"}));
  EXPECT_EQ(currentLocaleIdentifier(), "ja_JP");
}

}  // namespace
}  // namespace platform::system
