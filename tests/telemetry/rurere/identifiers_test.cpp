// Identifiers, level names, ISO 8601 texts and the date rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using std::chrono::day;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::month;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;
using std::chrono::time_point_cast;
using std::chrono::year;

// The text of the all-zero identifier: 32 digits without dashes. It is also what unreadable input
// turns into.
constexpr const char* kZero = "00000000000000000000000000000000";

// Two shapes are accepted, in either letter case: 32 bare hexadecimal digits, or 36 characters
// with dashes grouped 8-4-4-4-12. The output is lowercase without dashes, and everything else
// gives zero instead of an error.
TEST(RurereIdTest, ParsesTheAcceptedFormsAndFallsBackToZero) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8c36c495a93fc0c247a3e6e5f"},
      {"E621E1F8C36C495A93FC0C247A3E6E5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
      {"e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8c36c495a93fc0c247a3e6e5f"},
      {"00000000-0000-0000-0000-000000000000", kZero},
      {"", kZero},
      {"abc", kZero},
      {"e621e1f8c36c495a93fc0c247a3e6e5g", kZero},     // 32 characters, one not hexadecimal
      {"e621e1f8c36c495a93fc0c247a3e6e5", kZero},      // 31 digits
      {"e621e1f8c36c495a93fc0c247a3e6e5f0", kZero},    // 33 digits
      {"e621e1f8-c36c-495a-93fc0c247a3e6e5f", kZero},  // dashes in the wrong places
      {"e621e1f8_c36c_495a_93fc_0c247a3e6e5f", kZero},
      {" e621e1f8-c36c-495a-93fc-0c247a3e6e5f", kZero},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5", kZero},
      {"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}", kZero},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RurereId::initWithUUIDString(c.text).rurereIdString(), c.expected) << c.text;
  }
}

// The dashed uppercase text and the bare lowercase one hold the same 16 bytes, so they must
// compare equal and hash alike, as hashed containers require.
TEST(RurereIdTest, EqualityAndHashFollowTheBytes) {
  const auto upper = RurereId::initWithUUIDString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const auto bare = RurereId::initWithUUIDString("e621e1f8c36c495a93fc0c247a3e6e5f");
  EXPECT_EQ(upper, bare);
  EXPECT_EQ(upper.hash(), bare.hash());
  EXPECT_EQ(upper.description(), bare.rurereIdString());
  EXPECT_FALSE(upper == RurereId::initWithUUIDString(kZero));
}

TEST(RurereIdTest, NewIdentifiersAreRandomVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const RurereId id;
    const auto text = id.rurereIdString();
    // Stops the test on a wrong length, since the checks below index positions 12 and 16.
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // In a UUID, digit 12 carries the version, which is 4 for random ones.
    EXPECT_EQ(text[12], '4') << text;
    // Digit 16 carries the variant: its top two bits are 10, which leaves the values 8, 9, a and
    // b.
    EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;
    EXPECT_EQ(RurereId::initWithUUIDString(text), id);
    seen.insert(text);
  }
  // Any repeated identifier would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RurereIdTest, EmptyIsZeroAndReplaceable) {
  EXPECT_EQ(RurereId::empty().rurereIdString(), kZero);
  // A copy, not a reference, so it keeps the old value through the replacement and can restore it.
  const auto original = RurereId::empty();
  const auto replacement = RurereId::initWithUUIDString("e621e1f8c36c495a93fc0c247a3e6e5f");
  RurereId::setEmpty(replacement);
  EXPECT_EQ(RurereId::empty(), replacement);
  // The empty identifier is shared by the whole process, so leaving the replacement in place would
  // affect other tests that compare with it.
  RurereId::setEmpty(original);
  EXPECT_EQ(RurereId::empty().rurereIdString(), kZero);
}

TEST(RurereIdTest, EmptyIsSafeToReadWhileReplaced) {
  const auto replacement = RurereId::initWithUUIDString("e621e1f8c36c495a93fc0c247a3e6e5f");
  // Joined also when an assertion below returns early: it uses `replacement`.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) RurereId::setEmpty(i % 2 ? replacement : RurereId::empty());
  });
  for (int i = 0; i < 2000; ++i) {
    const auto text = RurereId::empty().rurereIdString();
    // A reader may see the old or the new value but never a mix of the two, which would match
    // neither text.
    ASSERT_TRUE(text == kZero || text == replacement.rurereIdString()) << text;
  }
  // The writer must be finished before the reset below. Its last round, i = 1999, is odd and
  // stores the replacement, so a reset made earlier could be overwritten.
  writer.join();
  RurereId::setEmpty(RurereId::initWithUUIDString(kZero));
}

TEST(EventLevelTest, NamesAndLevels) {
  // Levels are plain integers here so that the table can include values outside the named range.
  // Both 6 and 0xFFFFFFFF must read as "none".
  struct Case {
    std::uint32_t level;
    const char* name;
  };
  const Case names[] = {{0, "none"},  {1, "debug"}, {2, "info"}, {3, "warning"},
                        {4, "error"}, {5, "fatal"}, {6, "none"}, {0xFFFFFFFF, "none"}};
  for (const auto& c : names) {
    EXPECT_EQ(level_name(static_cast<RurereEventLevel>(c.level)), c.name) << c.level;
  }
  // Names match exactly, including case and spaces: "warning" is recognized, while "Warning" and "
  // info" are not. Unknown, empty and absent names all fall back to error, not to none.
  struct Reading {
    std::optional<std::string_view> name;
    RurereEventLevel level;
  };
  const Reading readings[] = {
      {"none", RurereEventLevel::none},     {"debug", RurereEventLevel::debug},
      {"info", RurereEventLevel::info},     {"warning", RurereEventLevel::warning},
      {"error", RurereEventLevel::error},   {"fatal", RurereEventLevel::fatal},
      {"Warning", RurereEventLevel::error}, {"FATAL", RurereEventLevel::error},
      {"warn", RurereEventLevel::error},    {"", RurereEventLevel::error},
      {" info", RurereEventLevel::error},   {std::nullopt, RurereEventLevel::error},
  };
  for (const auto& r : readings) {
    EXPECT_EQ(level_from_name(r.name), r.level) << r.name.value_or("<none>");
  }
}

// Builds a UTC time point from calendar fields, independent of the machine's time zone. The fields
// are not validated, so callers must pass a real date.
RurereDate utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return time_point_cast<RurereDate::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} +
                                               minutes{mi} + seconds{s} + milliseconds{ms});
}

TEST(Iso8601Test, WritesUtcWithMilliseconds) {
  EXPECT_EQ(iso8601_string_from_date(utc(2024, 5, 6, 7, 8, 9, 123)), "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(iso8601_string_from_date(utc(2024, 5, 6, 7, 8, 9)), "2024-05-06T07:08:09.000Z");
  EXPECT_EQ(iso8601_string_from_date(RurereDate{}), "1970-01-01T00:00:00.000Z");
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(iso8601_string_from_date(utc(1999, 12, 31, 23, 59, 59, 999) + microseconds(999)),
            "1999-12-31T23:59:59.999Z");
}

// The two patterns differ just in the fraction, which is either absent or exactly three digits,
// and both need the closing Z. Impossible calendar dates, such as 29 February 2023, are refused
// instead of being rolled over to the next day.
TEST(Iso8601Test, ReadsBothPatternsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<RurereDate> date;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09.123Z", utc(2024, 5, 6, 7, 8, 9, 123)},
      {"2024-05-06T07:08:09Z", utc(2024, 5, 6, 7, 8, 9)},
      {"2024-02-29T23:59:59.999Z", utc(2024, 2, 29, 23, 59, 59, 999)},
      {"1970-01-01T00:00:00.000Z", RurereDate{}},
      {"2024-05-06 07:08:09.123Z", std::nullopt},
      {"2024-05-06T07:08:09.123", std::nullopt},
      {"2024-05-06T07:08:09", std::nullopt},
      {"2024-05-06T07:08:09.12Z", std::nullopt},
      {"2024-05-06T07:08:09.1234Z", std::nullopt},
      {"2024-05-06T07:08:09+00:00", std::nullopt},
      {"2024-05-06T07:08:09.123Zjunk", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T07:60:00Z", std::nullopt},
      {"", std::nullopt},
      {"24-05-06T07:08:09Z", std::nullopt},
      // Beyond the 64-bit nanosecond clock: no date rather than an overflow.
      {"4048-05-06T07:08:09Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2262-01-01T00:00:00Z", utc(2262, 1, 1, 0, 0, 0)},
      {"1678-12-31T00:00:00Z", utc(1678, 12, 31, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // Compares optionals, so an expected nullopt means that the text must be rejected.
    EXPECT_EQ(date_from_iso8601_string(c.text), c.date) << c.text;
  }
}

TEST(Iso8601Test, RoundTripsWholeMilliseconds) {
  // The 2038 date lies just past the largest signed 32-bit count of seconds, which is reached at
  // 03:14:07 that day, so a narrower type on the way would show up here.
  for (const auto date : {utc(2001, 1, 1, 0, 0, 0), utc(2038, 1, 19, 3, 14, 8, 7),
                          utc(2100, 12, 31, 23, 59, 59, 999)}) {
    // Equality holds because these dates have no part below a millisecond; writing would cut it
    // off.
    EXPECT_EQ(date_from_iso8601_string(iso8601_string_from_date(date)), date);
  }
}

using testing::FixedDateProvider;

TEST(DateUtilTest, IsInFutureComparesWithTheProvidersNow) {
  const auto now = utc(2024, 5, 6, 7, 8, 9);
  const RurereDateUtil util(std::make_shared<FixedDateProvider>(now));
  // An absent date does not count as being in the future.
  EXPECT_FALSE(util.isInFuture(std::nullopt));
  // The comparison is strict: the current instant itself is not in the future, while a single
  // nanosecond later is.
  EXPECT_FALSE(util.isInFuture(now));
  EXPECT_FALSE(util.isInFuture(now - nanoseconds(1)));
  EXPECT_TRUE(util.isInFuture(now + nanoseconds(1)));
}

// An absent date loses to any present one, and the result is absent just when both are. The order
// of the arguments does not matter.
TEST(DateUtilTest, MaximumDate) {
  const auto early = utc(2024, 1, 1, 0, 0, 0);
  const auto late = utc(2024, 1, 1, 0, 0, 1);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(early, std::nullopt), early);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(std::nullopt, late), late);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(early, late), late);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(late, early), late);
  EXPECT_EQ(RurereDateUtil::getMaximumDate(late, late), late);
}

TEST(DateUtilTest, MillisecondsSince1970TruncateTowardZero) {
  EXPECT_EQ(RurereDateUtil::millisecondsSince1970(utc(2024, 5, 6, 7, 8, 9, 123)), 1714979289123);
  EXPECT_EQ(RurereDateUtil::millisecondsSince1970(RurereDate{} + microseconds(1999)), 1);
  // Minus 1999 microseconds is -1.999 milliseconds. Cutting toward zero gives -1, where rounding
  // down would give -2.
  EXPECT_EQ(RurereDateUtil::millisecondsSince1970(RurereDate{} - microseconds(1999)), -1);
}

TEST(TimeFunctionsTest, DurationsAndOrder) {
  EXPECT_EQ(duration_ns(10, 25), 15u);
  // A reversed pair gives 0; plain unsigned subtraction would wrap round to a huge duration.
  EXPECT_EQ(duration_ns(25, 10), 0u);
  // Equal times count as being in order, so two clock readings that fall on the same tick pass as
  // well.
  EXPECT_TRUE(is_chronological(7, 7));
  EXPECT_TRUE(is_chronological(7, 8));
  EXPECT_FALSE(is_chronological(8, 7));
  const auto a = absolute_time_ns();
  const auto b = absolute_time_ns();
  EXPECT_TRUE(is_chronological(a, b));
}

TEST(CurrentDateProviderTest, ReadsTheClocks) {
  const RurereCurrentDateProvider provider;
  // The provider's reading is enclosed by two direct readings of the system clock, which avoids
  // guessing a tolerance.
  const auto before = system_clock::now();
  const auto date = provider.date();
  EXPECT_LE(before, date);
  EXPECT_LE(date, system_clock::now());
  const auto bucket = provider.bucketTimestamp();
  // Buckets start at whole multiples of ten seconds.
  EXPECT_EQ(bucket % 10, 0u);
  const auto nowSeconds = static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_LE(bucket, nowSeconds);
  // A bucket starts at most 9 seconds before the moment it was read, and the rest of the 20 allows
  // for time passing before `nowSeconds` is taken. For example, second 1239 gives bucket 1230, and
  // the check holds up to second 1249.
  EXPECT_GT(bucket + 20, nowSeconds);
  const auto t1 = provider.systemTime();
  EXPECT_LE(t1, provider.systemTime());
}

// Kolkata is 5 hours 30 minutes ahead of UTC, so 19800 seconds are expected, and then 0 for UTC.
// Each change of TZ needs a tzset() to take effect. The child exits with 0 just when both offsets
// match, and the parent's own zone stays untouched.
TEST(CurrentDateProviderTest, TimezoneOffsetFollowsTZ) {
  // The test's own process environment decides the zone: set it for a child.
  EXPECT_EXIT(
      {
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
        const bool ok = RurereCurrentDateProvider().timezoneOffset() == 5 * 3600 + 1800;
        setenv("TZ", "UTC", 1);
        tzset();
        _exit(ok && RurereCurrentDateProvider().timezoneOffset() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rurere
