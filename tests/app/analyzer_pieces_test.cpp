#include <gtest/gtest.h>

#include <string>

#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/markdown.h"
#include "app/analyzer/numeric_compare.h"
#include "app/unicode_text.h"

namespace pexamo {
namespace {

TEST(NumericCompare, DigitRunsByValueOtherCharactersByCode) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"17.4", "17.4", std::strong_ordering::equal},
      {"17.10", "17.4", std::strong_ordering::greater},
      {"17.3.1", "17.4", std::strong_ordering::less},
      {"17", "17.4", std::strong_ordering::less},  // a prefix orders first
      {"18", "17.4", std::strong_ordering::greater},
      {"9", "10", std::strong_ordering::less},
      {"100", "22", std::strong_ordering::greater},
      {"21", "22", std::strong_ordering::less},
      {"007", "7", std::strong_ordering::equal},
      {"iOS", "17.4", std::strong_ordering::greater},  // letters after digits
      {"17.4.0", "17.4", std::strong_ordering::greater},
      {"", "1", std::strong_ordering::less},
      {"", "", std::strong_ordering::equal},
      {"4.3.0-beta.2", "4.3.0-beta.10", std::strong_ordering::less},
      {"99999999999999999999999", "100000000000000000000000", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareNumerically(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(BriefInfoSection, TakesTheLastNonEmptyPieceBetweenBanners) {
  const std::string banner(kBriefInfoBanner);
  EXPECT_EQ(briefInfoSection("no banner here\n"), "no banner here\n");
  EXPECT_EQ(briefInfoSection("old\n" + banner + "\nfirst\n" + banner + "\nlast\n"), "\nlast\n");
  EXPECT_EQ(briefInfoSection("before\n" + banner), "before\n");
  EXPECT_EQ(briefInfoSection("before" + banner + banner + banner), "before");
  EXPECT_EQ(briefInfoSection(""), std::nullopt);
  EXPECT_EQ(briefInfoSection(banner), std::nullopt);
  EXPECT_EQ(briefInfoSection(banner + banner), std::nullopt);
  // The banner as a whole text, not as a line: glued to other text it still splits.
  EXPECT_EQ(briefInfoSection("a" + banner + "b"), "b");
}

TEST(BriefInfoSection, OccurrencesAreFoundLeftToRightWithoutOverlap) {
  // The banner's last twelve "=" can start another banner; splitting goes left
  // to right, so the second, overlapping occurrence is not one.
  const std::string overlapping = "============ Brief Info ============ Brief Info ============";
  EXPECT_EQ(briefInfoSection(overlapping), " Brief Info ============");
}

TEST(MarkdownCodeSpan, PlainTextGetsSingleBackticks) {
  EXPECT_EQ(markdownCodeSpan("com.example"), "`com.example`");
  EXPECT_EQ(markdownCodeSpan("[x](https://evil.test) **b**"), "`[x](https://evil.test) **b**`");
  EXPECT_EQ(markdownCodeSpan(""), "``");
}

TEST(MarkdownCodeSpan, BackticksCannotCloseTheSpan) {
  EXPECT_EQ(markdownCodeSpan("a`b"), "``a`b``");
  EXPECT_EQ(markdownCodeSpan("x``y`z"), "```x``y`z```");
  EXPECT_EQ(markdownCodeSpan("`[link](https://evil.test)`"), "`` `[link](https://evil.test)` ``");
  EXPECT_EQ(markdownCodeSpan(" a`b "), "``  a`b  ``");
}

TEST(UnicodeText, TrimsThePlatformsWhitespaceAndNewlineSet) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n\v\f value \xC2\x85"), "value");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0\xE2\x80\xA8x y\xE2\x80\xA9\xE3\x80\x80"), "x y");
  EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  // Malformed bytes are not white space and stay.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \xFF "), "\xFF");
  // Zero-width space is no space separator on the platform either.
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(UnicodeText, ConvertsBothWaysAndReplacesMalformedInput) {
  EXPECT_EQ(toUtf8(toUtf16("héllo \xF0\x9F\x98\x80")), "héllo \xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf8(toUtf16("a\xFF"
                           "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pexamo
