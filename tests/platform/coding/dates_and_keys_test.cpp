// Date texts, key conversions and number texts shared by the coders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coding/coding.h"

namespace coding = platform::coding;

namespace {

// A run of capitals stays one word up to the capital that starts the next one: "myURLProperty"
// splits as my, URL, Property. A leading run is cut after its first letter, so "URL" gives "u_rl".
TEST(KeyCase, SnakeAndKebabCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"userID", "user_id"},
      {"myURLProperty", "my_url_property"},
      {"userName[firstName]", "user_name[first_name]"},
      {"simple", "simple"},
      {"", ""},
      {"URL", "u_rl"},
      {"a", "a"},
      {"aB", "a_b"},
      {"héllo", "héllo"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(coding::convertToSnakeCase(in), out) << in;
  EXPECT_EQ(coding::convertToSnakeCase("userName", '-'), "user-name");
}

// Underscores at either end stay and inner ones vanish, doubled or not. "_private_key" keeps its
// first underscore and joins the rest as "privateKey".
TEST(KeyCase, FromSnakeCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user_id", "userId"},
      {"access_token", "accessToken"},
      {"_private_key", "_privateKey"},
      {"trailing_", "trailing_"},
      {"plain", "plain"},
      {"a__b", "aB"},
      {"___", "___"},
      {"", ""},
      {"ALL_CAPS", "allCaps"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(coding::convertFromSnakeCase(in), out) << in;
}

TEST(Dates, Iso8601AndFormatter) {
  const auto date = coding::dateFromSecondsSince1970(1704164645.75);
  // The ISO text has whole seconds, so the .75 is cut off and not rounded up to 06.
  EXPECT_EQ(coding::iso8601Text(date), "2024-01-02T03:04:05Z");
  // The 90 minute offset moves 03:04:05 UTC to 04:34:05 and is printed as +01:30. Parsing uses the
  // offset in the text, so the "Z" form gives the same date.
  const coding::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ss.SSSXXX", std::chrono::minutes(90));
  EXPECT_EQ(formatter.string(date), "2024-01-02T04:34:05.750+01:30");
  EXPECT_EQ(formatter.date("2024-01-02T04:34:05.750+01:30"), date);
  EXPECT_EQ(formatter.date("2024-01-02T03:04:05.750Z"), date);
  // Text that does not fit the pattern, or has a month 13, gives an empty result. A pattern that
  // is not supported throws from the constructor.
  EXPECT_FALSE(formatter.date("2024-01-02"));
  EXPECT_FALSE(formatter.date("2024-13-02T04:34:05.750+01:30"));
  EXPECT_THROW(coding::DateFormatter("MMM d"), std::invalid_argument);
  // 978307200 is 2001-01-01T00:00:00Z in seconds since 1970.
  EXPECT_DOUBLE_EQ(coding::secondsSince2001(coding::dateFromSecondsSince1970(978307200.0)), 0.0);
}

TEST(NumberText, ShortestWithFraction) {
  EXPECT_EQ(coding::shortestText(2.0), "2.0");
  EXPECT_EQ(coding::shortestText(1.5), "1.5");
  EXPECT_EQ(coding::shortestText(0.1), "0.1");
  EXPECT_EQ(coding::shortestText(1e20), "1e+20");
  // The float must be formatted as a float: widened to double first, it would read
  // 0.10000000149011612.
  EXPECT_EQ(coding::shortestText(0.1f), "0.1");
  EXPECT_EQ(coding::shortestText(-0.0), "-0.0");
}

}  // namespace
