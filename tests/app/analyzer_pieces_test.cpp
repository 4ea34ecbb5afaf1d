/*
 * Tests the small text helpers behind the log analyzer: version comparison, picking the brief info
 * section, windowed searching, Markdown code spans, trimming and UTF conversion. Most of them are
 * tables of inputs and expected results checked in a loop. The section and search tests also build
 * large texts that put matches on and around the edges of the search windows, where a match split
 * between two windows could be lost.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/analyzer/bounded_find.h"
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
  // In "17.10" against "17.4" the runs 10 and 4 compare as numbers, so the first is greater
  // although "1" sorts before "4". Leading zeros do not count, so "007" equals "7", but a missing
  // part is not a zero: "17.4.0" is greater than "17.4". The last pair has more digits than a
  // 64-bit integer can hold, so runs cannot simply be converted to one.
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

// Empty pieces are passed over from the end backwards: with three banners after "before", the
// pieces behind them are empty and "before" is the answer. When no piece has text the result is
// nullopt, not an empty string. Line breaks next to a banner belong to the section.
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
  // The first match uses up the middle run of equals signs, so what remains lacks the opening run
  // and is plain text.
  EXPECT_EQ(briefInfoSection(overlapping), " Brief Info ============");
}

// Logs long enough that the search moves through several windows, with
// banners that straddle the window edges (the first windows are 4 KiB and
// double up to 256 KiB: edges at 4, 12, 28, ... 508, 764 KiB).
TEST(BriefInfoSection, LongLogsGiveTheSameSectionWhereverTheBannersLie) {
  const std::string banner(kBriefInfoBanner);
  const auto filler = [](std::size_t size, char c = '.') { return std::string(size, c); };
  const std::size_t k = 1024;
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> section;
  };
  std::vector<Case> cases;
  cases.push_back({"no banner, 1 MiB", filler(1024 * k), filler(1024 * k)});
  // The edges are running sums of the window sizes: 4, 4 + 8 = 12, 12 + 16 = 28, and so on up to
  // 508, then 508 + 256 = 764 once the size stops growing.
  for (const std::size_t edge : {4 * k, 12 * k, 28 * k, 508 * k, 764 * k}) {
    // From only the first byte before the edge (1), through all but the last byte (size - 1), to a
    // banner that ends exactly on it (size). The 300 KiB tail is longer than the largest window,
    // so the search for a later banner has to cross another edge.
    for (const std::size_t before :
         {std::size_t{1}, std::size_t{20}, banner.size() - 1, banner.size()}) {
      cases.push_back({"one banner starting " + std::to_string(before) + " bytes before " +
                           std::to_string(edge),
                       filler(edge - before) + banner + filler(300 * k, '-'),
                       filler(300 * k, '-')});
    }
    cases.push_back({"one banner starting at " + std::to_string(edge),
                     filler(edge) + banner + "tail\n", std::string("tail\n")});
  }
  // Equals signs before a banner: its first twelve could start earlier.
  cases.push_back(
      {"equals signs before the banner", filler(5 * k, '=') + banner + "x", std::string("x")});
  cases.push_back({"a banner at the very end", filler(600 * k) + banner, filler(600 * k)});
  // The pieces between and after the three banners are empty, so the answer lies 300 KiB back,
  // before the first of them.
  cases.push_back({"banners at the very end", "a\n" + filler(300 * k) + banner + banner + banner,
                   "a\n" + filler(300 * k)});
  cases.push_back({"a banner at the very start", banner + filler(300 * k), filler(300 * k)});
  {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += banner + "\nsection " + std::to_string(i) + "\n";
    cases.push_back({"100000 banners", many, std::string("\nsection 99999\n")});
    cases.push_back(
        {"100000 banners and one at the end", many + banner, std::string("\nsection 99999\n")});
  }
  {
    // Nothing but empty pieces: the result is nullopt only after all 20000 banners are ruled out,
    // and adding "end" gives the last piece some text.
    std::string packed;
    for (int i = 0; i < 20000; ++i) packed += banner;
    cases.push_back({"20000 banners back to back", packed, std::nullopt});
    cases.push_back({"20000 banners back to back, then text", packed + "end", std::string("end")});
  }
  for (const Case& c : cases) {
    const auto section = briefInfoSection(c.log);
    // Must be an ASSERT: the lines below dereference c.section, which is only valid when both
    // sides agree on having a value.
    ASSERT_EQ(section.has_value(), c.section.has_value()) << c.name;
    if (section) {
      EXPECT_EQ(section->size(), c.section->size()) << c.name;
      // Compared as a bool so that a failure prints the case name and not strings of up to a
      // megabyte.
      EXPECT_TRUE(*section == *c.section) << c.name;
    }
  }
}

TEST(BoundedFind, FindsTheFirstOccurrenceAtOrAfterTheStart) {
  const std::size_t k = 1024;
  const std::string needle = "needle!";
  // Overwrites dots with the needle in place, so the text keeps its size as long as each position
  // leaves room for all 7 bytes.
  const auto at = [&](std::vector<std::size_t> positions, std::size_t size) {
    std::string text(size, '.');
    for (const std::size_t p : positions) text.replace(p, needle.size(), needle);
    return text;
  };
  struct Case {
    std::string text;
    std::size_t from;
    std::string_view needle;
    std::size_t expected;
  };
  const std::size_t npos = std::string_view::npos;
  // At 4 KiB - 3 the needle has 3 bytes before the edge and 4 after it; at 12 KiB - 6 only its
  // last byte lies beyond. The start is inclusive, so searching from 10 finds the match at 10 and
  // searching from 11 goes on to the next. A start beyond the end of the text gives npos.
  const Case cases[] = {
      {at({}, 0), 0, needle, npos},
      {at({}, 3), 0, needle, npos},
      {at({0}, 7), 0, needle, 0},
      {at({0}, 7), 1, needle, npos},
      {at({0}, 7), 8, needle, npos},
      {at({}, 1000 * k), 0, needle, npos},
      // Across the edges of the first windows (4 KiB, then 12, 28 KiB).
      {at({4 * k - 3}, 40 * k), 0, needle, 4 * k - 3},
      {at({4 * k - 1}, 40 * k), 0, needle, 4 * k - 1},
      {at({4 * k}, 40 * k), 0, needle, 4 * k},
      {at({12 * k - 6}, 40 * k), 0, needle, 12 * k - 6},
      {at({40 * k - 7}, 40 * k), 0, needle, 40 * k - 7},
      // Past the largest window (256 KiB), and from a start inside the text.
      {at({900 * k - 2}, 1000 * k), 0, needle, 900 * k - 2},
      {at({10, 900 * k}, 1000 * k), 11, needle, 900 * k},
      {at({10, 900 * k}, 1000 * k), 10, needle, 10},
      {at({5 * k}, 6 * k), 7 * k, needle, npos},
      // One byte: no windows needed.
      {std::string(300 * k, '.') + "x", 0, "x", 300 * k},
      {"x", 1, "x", npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findFrom(c.text, c.from, c.needle), c.expected)
        << "size " << c.text.size() << " from " << c.from;
  }
}

// Link and emphasis marks need no escaping, since Markdown shows them literally inside a code
// span.
TEST(MarkdownCodeSpan, PlainTextGetsSingleBackticks) {
  EXPECT_EQ(markdownCodeSpan("com.example"), "`com.example`");
  EXPECT_EQ(markdownCodeSpan("[x](https://evil.test) **b**"), "`[x](https://evil.test) **b**`");
  EXPECT_EQ(markdownCodeSpan(""), "``");
}

// The fence is one backtick longer than the longest run inside: "x``y`z" has a run of 2 and gets
// 3. Text that starts or ends with a backtick is padded with a space on each side, so the backtick
// does not merge with the fence. Text with a space at both ends is padded too, because Markdown
// strips one space from each side.
TEST(MarkdownCodeSpan, BackticksCannotCloseTheSpan) {
  EXPECT_EQ(markdownCodeSpan("a`b"), "``a`b``");
  EXPECT_EQ(markdownCodeSpan("x``y`z"), "```x``y`z```");
  EXPECT_EQ(markdownCodeSpan("`[link](https://evil.test)`"), "`` `[link](https://evil.test)` ``");
  EXPECT_EQ(markdownCodeSpan(" a`b "), "``  a`b  ``");
}

// Only the ends are trimmed: the space inside "x y" stays, and a text of nothing but spaces
// becomes empty.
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
  // The literals are split before "b" because a hex escape takes every hex digit that follows, and
  // "b" is one. The malformed byte becomes U+FFFD and its neighbours survive.
  EXPECT_EQ(toUtf8(toUtf16("a\xFF"
                           "b")),
            "a\xEF\xBF\xBD"
            "b");
  // Half of a surrogate pair has no UTF-8 form, so it is replaced as well.
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pexamo
