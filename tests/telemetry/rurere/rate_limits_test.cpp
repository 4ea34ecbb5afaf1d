// Rate-limit headers turned into expiry dates, the limits' update rules and
// the removal of limited items from envelopes.
#include "telemetry/rurere/transport/rate_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

using std::chrono::seconds;
using Category = RurereDataCategory;

// Expected limits are written as offsets in seconds, because the table is built without a date;
// the loop below adds them to the fixture's now() before comparing.
struct ParseCase {
  std::string header;
  std::map<Category, int> expected;  // category -> seconds from now
};

// Both parsers and the limits object read the same env_.clock, so moving that clock shifts the
// moment a header is parsed and the moment a limit is checked together. gtest builds a new fixture
// for each test, so a clock moved by one test does not leak into the next.
class RateLimitsTest : public ::testing::Test {
 protected:
  RurereDate now() const { return env_.clock->date(); }
  // Each call gives limits with no remembered dates. Since update() keeps the longer of two
  // limits, reusing one object across table rows would let an earlier row hide a later one.
  std::shared_ptr<RurereDefaultRateLimits> makeLimits() const {
    return std::make_shared<RurereDefaultRateLimits>(
        RurereRetryAfterHeaderParser(RurereHttpDateParser{}, env_.clock),
        RurereRateLimitParser(env_.clock), env_.clock);
  }
  // Only the status and the headers vary between tests. The URL is a fixed, well-formed literal,
  // which is why the result of parse() is dereferenced without a check.
  static platform::HTTPURLResponse response(
      int status, std::vector<platform::HTTPHeaderFields::Field> headers) {
    return platform::HTTPURLResponse(*platform::URL::parse("http://127.0.0.1/api/42/envelope/"),
                                     status, "HTTP/1.1", headers);
  }

  testing::ClockAndLog env_;
};

TEST_F(RateLimitsTest, ParsesQuotasByCategoryScopeReasonAndNamespace) {
  // In the second row error is named by both quotas, 60 s and 2700 s, and ends up with the longer
  // one, while security gives no entry at all. A metric_bucket quota counts when its namespace
  // list is missing, empty or contains custom; with only other in the list it is ignored.
  // Fractions are cut, so 1.9 becomes 1, and blanks or newlines inside a quota are skipped, so " 6
  // 0 " reads as 60. Zero, negative, non-numeric and oversized durations give nothing.
  const std::vector<ParseCase> cases = {
      {"", {}},
      {"60:transaction;error:key, 2700:default;error;security:organization",
       {{Category::transaction, 60}, {Category::error, 2700}, {Category::defaultCategory, 2700}}},
      {"60::organization", {{Category::all, 60}}},
      {"60:user_report", {}},
      {"0:error, abc:error, -5:error", {}},
      {"1.9:error", {{Category::error, 1}}},
      {"60:metric_bucket:organization:quota_exceeded:custom", {{Category::metricBucket, 60}}},
      {"60:metric_bucket:organization:quota_exceeded:other", {}},
      {"60:metric_bucket:organization:quota_exceeded:other;custom", {{Category::metricBucket, 60}}},
      {"60:metric_bucket:organization:quota_exceeded:", {{Category::metricBucket, 60}}},
      {"60:metric_bucket", {{Category::metricBucket, 60}}},
      {" 6 0 :\nsession ", {{Category::session, 60}}},
      {"30:error,90:error,60:error", {{Category::error, 90}}},
      // A quota without a category field limits everything, as an empty list does.
      {"60", {{Category::all, 60}}},
      {"99999999999:error", {}},
      {",,:;:", {}},
  };
  const RurereRateLimitParser parser(env_.clock);
  for (const auto& c : cases) {
    std::map<std::uint64_t, RurereDate> expected;
    for (const auto& [category, secs] : c.expected) {
      // The parser's map is keyed by the category's number and not by the enum, so the expected
      // keys are cast to match.
      expected[static_cast<std::uint64_t>(category)] = now() + seconds(secs);
    }
    // Whole maps are compared, so an extra category fails as well as a missing one. Exact equality
    // of dates works because the clock stands still between now() and parse().
    EXPECT_EQ(parser.parse(c.header), expected) << c.header;
  }
}

TEST_F(RateLimitsTest, RetryAfterIsSecondsOrAnHttpDate) {
  // The clock is needed for the seconds form, which counts from now; an HTTP date is absolute and
  // gives the same result wherever the clock stands.
  const RurereRetryAfterHeaderParser parser(RurereHttpDateParser{}, env_.clock);
  // The clock stands at 2024-05-06T07:08:09.123Z.
  const auto date = [](std::int64_t unixSeconds) { return RurereDate(seconds(unixSeconds)); };
  // Leading digits are enough, so "120abc" means 120 seconds. A negative number gives a date in
  // the past, yet "0" gives none. For the absolute form, 07:10:00 is 111 seconds after the clock's
  // whole second 1714979289, hence 1714979400. A zone other than GMT, a 32nd day or a misspelt
  // month gives no date.
  const std::vector<std::pair<std::optional<std::string>, std::optional<RurereDate>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"120", now() + seconds(120)},
      {"-30", now() - seconds(30)},
      {"120abc", now() + seconds(120)},
      {"Mon, 06 May 2024 07:10:00 GMT", date(1714979400)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date(784111777)},
      {"Mon, 06 May 2024 07:10:00 CET", std::nullopt},
      {"Mon, 32 May 2024 07:10:00 GMT", std::nullopt},
      {"Mon, 06 Mai 2024 07:10:00 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
      {"0", std::nullopt},
      // Beyond what the clock's nanosecond ticks hold.
      {"Wed, 21 Oct 0125 07:28:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    // The string_view only borrows the header's text, which lives in the cases table for the whole
    // loop.
    EXPECT_EQ(parser.parse(header ? std::optional<std::string_view>(*header) : std::nullopt),
              expected)
        << header.value_or("<none>");
  }
}

TEST_F(RateLimitsTest, ResponsesSetLimitsThatNeverShorten) {
  // An empty optional means the category is not limited even at the moment of the update.
  struct Case {
    std::string name;
    int status;
    std::vector<platform::HTTPHeaderFields::Field> headers;
    std::optional<int> allLimitedFor;  // seconds
    std::optional<int> errorLimitedFor;
  };
  // A 429 without Retry-After limits everything for 60 seconds, but a date in the past is taken as
  // given and does not fall back to those 60. When the quota header is present it alone counts:
  // the 429 row with both headers limits error for 30 seconds and ignores the 120. A 500 sets
  // nothing, even with Retry-After.
  const std::vector<Case> cases = {
      {"429 without Retry-After", 429, {}, 60, std::nullopt},
      {"429 with Retry-After 120", 429, {{"Retry-After", "120"}}, 120, std::nullopt},
      {"429 with a past date",
       429,
       {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       std::nullopt,
       std::nullopt},
      {"429 with the quota header",
       429,
       {{"Retry-After", "120"}, {"X-Rurere-Rate-Limits", "30:error"}},
       std::nullopt,
       30},
      {"200 with the quota header", 200, {{"X-Rurere-Rate-Limits", "30:error"}}, std::nullopt, 30},
      {"500 alone", 500, {{"Retry-After", "120"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto limits = makeLimits();
    limits->update(response(c.status, c.headers));
    // Measures a limit by stepping the clock one second at a time and returning the first offset
    // at which it is no longer active. With a 120 second limit, offset 119 is still active and 120
    // is not, so the result is 120. A result of 999 means the limit outlasted the 200 second scan.
    const auto limitedFor = [&](Category category) -> std::optional<int> {
      for (int s = 0; s <= 200; ++s) {
        // Sets an absolute date on each step instead of advancing, so a second scan starts from
        // the same base although the first one left the clock further on.
        env_.clock->set(RurereDate(std::chrono::milliseconds(1714979289123)) + seconds(s));
        if (!limits->isRateLimitActive(category)) return s == 0 ? std::nullopt : std::optional(s);
      }
      return 999;
    };
    const auto all = limitedFor(Category::all);
    EXPECT_EQ(all, c.allLimitedFor) << c.name;
    // A limit on all categories covers error too, so where the row has one, error is expected to
    // last just as long.
    EXPECT_EQ(limitedFor(Category::error), c.allLimitedFor ? c.allLimitedFor : c.errorLimitedFor)
        << c.name;
    // Puts the clock back before the next row's update(). Otherwise a row following a 30 second
    // scan would count its limit from 30 seconds later, and the scan, which starts at the base,
    // would report 30 too many.
    env_.clock->set(RurereDate(std::chrono::milliseconds(1714979289123)));
  }

  const auto limits = makeLimits();
  limits->update(response(200, {{"X-Rurere-Rate-Limits", "100:error"}}));
  // The shorter limit arrives second. Had it replaced the first, error would be free after 10
  // seconds; at 50 it is still limited.
  limits->update(response(200, {{"X-Rurere-Rate-Limits", "10:error"}}));
  env_.clock->advance(std::chrono::seconds(50));
  EXPECT_TRUE(limits->isRateLimitActive(Category::error));
  EXPECT_FALSE(limits->isRateLimitActive(Category::transaction));
  // Now exactly 100 seconds after the update, so the clock equals the expiry date, and a limit
  // ending at this very instant is already over.
  env_.clock->advance(std::chrono::seconds(50));
  EXPECT_FALSE(limits->isRateLimitActive(Category::error)) << "only strictly later counts";
}

// Keeps the categories in the order reported, repeats included, so the test can check both the
// order and that each removed item is reported separately.
class DroppedItems final : public RurereEnvelopeRateLimitDelegate {
 public:
  void envelopeItemDropped(RurereDataCategory category) override { dropped.push_back(category); }
  std::vector<RurereDataCategory> dropped;
};

TEST_F(RateLimitsTest, EnvelopeFilterDropsLimitedItemsAndReportsEach) {
  const auto limits = makeLimits();
  RurereEnvelopeRateLimit filter(limits);
  const auto delegate = std::make_shared<DroppedItems>();
  filter.setDelegate(delegate);
  // The two event items fall under the error category. They stand first and last, so removing them
  // shows that the kept items in between hold their order.
  const auto envelope = testing::envelopeOf({"event", "transaction", "attachment", "event"});

  EXPECT_EQ(filter.removeRateLimitedItems(envelope), envelope) << "the very same object";
  EXPECT_EQ(filter.removeRateLimitedItems(nullptr), nullptr);

  limits->update(response(200, {{"X-Rurere-Rate-Limits", "60:error"}}));
  const auto filtered = filter.removeRateLimitedItems(envelope);
  // A changed result is a new envelope. The one passed in keeps its four items, which the last
  // part of this test relies on when it filters it again.
  ASSERT_NE(filtered, envelope);
  EXPECT_EQ(filtered->header(), envelope->header());
  ASSERT_EQ(filtered->items().size(), 2u);
  // The transaction moves from index 1 to 0 and the attachment from 2 to 1.
  EXPECT_EQ(filtered->items()[0], envelope->items()[1]);
  EXPECT_EQ(filtered->items()[1], envelope->items()[2]);
  EXPECT_EQ(delegate->dropped, (std::vector{Category::error, Category::error}));

  // The delegate only ever appends, so the two earlier reports must go before the next list is
  // compared.
  delegate->dropped.clear();
  // A bare 429 limits every category for 60 seconds. Filtering then gives an envelope with no
  // items, not a null pointer, and reports all four items in their envelope order.
  limits->update(response(429, {}));
  EXPECT_TRUE(filter.removeRateLimitedItems(envelope)->items().empty());
  EXPECT_EQ(delegate->dropped, (std::vector{Category::error, Category::transaction,
                                            Category::attachment, Category::error}));
}

}  // namespace
}  // namespace rurere
