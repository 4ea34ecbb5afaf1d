// Breadcrumbs, users and requests: dictionaries in, dictionaries out, with
// unknown keys preserved, equality and hashes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/request.h"
#include "telemetry/rurere/core/user.h"

namespace rurere {
namespace {

using platform::Value;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using std::chrono::time_point;

TEST(BreadcrumbTest, DefaultBreadcrumbHasInfoDefaultAndNow) {
  // Taken before the breadcrumb is built, so it is a lower bound for the timestamp the constructor
  // sets.
  const auto before = system_clock::now();
  const RurereBreadcrumb crumb;
  const auto dict = crumb.serialize();
  EXPECT_EQ(*dict.find("level"), Value("info"));
  EXPECT_EQ(*dict.find("category"), Value("default"));
  // Stops the test here if the key is missing, since the next line dereferences the result of
  // find().
  ASSERT_NE(dict.find("timestamp"), nullptr);
  const auto stamp = date_from_iso8601_string(*dict.find("timestamp")->string());
  ASSERT_TRUE(stamp.has_value());
  // The serialized text holds whole milliseconds only. Without rounding the bound down, a
  // breadcrumb made within the same millisecond could read back as earlier than `before` and fail.
  EXPECT_GE(*stamp, std::chrono::floor<milliseconds>(before));
  // Level, category and timestamp only: fields that are not set, such as message, type and data,
  // leave no key behind.
  EXPECT_EQ(dict.size(), 3u);
}

// Reading a dictionary does not fill in the defaults of the plain constructor: there is no
// category and no current time, and the level is none instead of info. The level is still written
// out.
TEST(BreadcrumbTest, EmptyDictionaryGivesOnlyLevelNone) {
  const auto crumb = RurereBreadcrumb::initWithDictionary({});
  EXPECT_EQ(crumb->serialize(), (Value::Dictionary{{"level", "none"}}));
  EXPECT_FALSE(crumb->timestamp.has_value());
}

// Of the nine entries six are known keys, two are unknown and one is null. The null one is dropped
// on reading, so it neither counts as unknown nor comes back.
TEST(BreadcrumbTest, DictionaryRoundTripKeepsUnknownEntries) {
  Value::Dictionary dict;
  dict.set("level", "warning");
  dict.set("timestamp", "2024-05-06T07:08:09.123Z");
  dict.set("category", "ui.click");
  dict.set("type", "user");
  dict.set("message", "Pressed");
  dict.set("data", Value::dictionary({{"button", "ok"}, {"__rurere_x", 1}}));
  dict.set("origin", "hybrid");
  dict.set("nested", Value::dictionary({{"when", "kept"}}));
  dict.set("skipped", nullptr);

  const auto crumb = RurereBreadcrumb::initWithDictionary(dict);
  EXPECT_EQ(crumb->level, RurereEventLevel::warning);
  EXPECT_EQ(crumb->category, "ui.click");
  EXPECT_EQ(crumb->type, "user");
  EXPECT_EQ(crumb->message, "Pressed");
  ASSERT_TRUE(crumb->unknown().has_value());
  // These are origin and nested.
  EXPECT_EQ(crumb->unknown()->size(), 2u);

  const auto out = crumb->serialize();
  EXPECT_EQ(*out.find("level"), Value("warning"));
  EXPECT_EQ(*out.find("timestamp"), Value("2024-05-06T07:08:09.123Z"));
  // The reserved key __rurere_x inside data is gone from the output, while the ordinary entry next
  // to it stays.
  EXPECT_EQ(*out.find("data"), Value::dictionary({{"button", "ok"}}));
  EXPECT_EQ(*out.find("origin"), Value("hybrid"));
  EXPECT_EQ(*out.find("nested"), Value::dictionary({{"when", "kept"}}));
  EXPECT_EQ(out.find("skipped"), nullptr);

  // A second breadcrumb read from the same input, to show that equality and hash depend on the
  // contents and not on the object.
  const auto again = RurereBreadcrumb::initWithDictionary(dict);
  EXPECT_TRUE(crumb->isEqualToBreadcrumb(*again));
  EXPECT_EQ(crumb->hash(), again->hash());
  // And the serialized form reads back to an equal breadcrumb.
  const auto reread = RurereBreadcrumb::initWithDictionary(out);
  // Reading and writing a second time changes nothing more, because the reserved key and the null
  // entry already went in the first pass.
  EXPECT_EQ(reread->serialize(), out);
}

TEST(BreadcrumbTest, KnownKeysOfAnotherKindGoToUnknown) {
  // A null unknownKey marks a row where no unknown entries may be left at all.
  struct Case {
    const char* name;
    Value::Dictionary dict;
    RurereEventLevel level;
    const char* unknownKey;
  };
  // A known key whose value has the wrong type leaves its field unset and is kept as an unknown
  // entry. A level that is text but not a known name is different: it becomes error and the
  // original text is not kept.
  const Case cases[] = {
      {"level number", {{"level", 3}}, RurereEventLevel::none, "level"},
      {"level unknown name", {{"level", "loud"}}, RurereEventLevel::error, nullptr},
      {"timestamp number", {{"timestamp", 12}}, RurereEventLevel::none, "timestamp"},
      {"data text", {{"data", "flat"}}, RurereEventLevel::none, "data"},
      {"category array", {{"category", Value::array({"a"})}}, RurereEventLevel::none, "category"},
  };
  for (const auto& c : cases) {
    const auto crumb = RurereBreadcrumb::initWithDictionary(c.dict);
    EXPECT_EQ(crumb->level, c.level) << c.name;
    if (c.unknownKey != nullptr) {
      ASSERT_TRUE(crumb->unknown().has_value()) << c.name;
      // Written back unchanged, replacing the key written before it.
      EXPECT_EQ(*crumb->serialize().find(c.unknownKey), *c.dict.find(c.unknownKey)) << c.name;
    } else {
      EXPECT_FALSE(crumb->unknown().has_value()) << c.name;
    }
  }
}

// The text has a space in place of the T and no zone, so it does not parse. Being text, it is not
// kept as an unknown entry either, unlike the number 12 in the table above, so the key disappears
// from the output.
TEST(BreadcrumbTest, UnparsableTimestampIsLeftOut) {
  const auto crumb = RurereBreadcrumb::initWithDictionary({{"timestamp", "2024-05-06 07:08:09"}});
  EXPECT_FALSE(crumb->timestamp.has_value());
  EXPECT_EQ(crumb->serialize().find("timestamp"), nullptr);
}

TEST(BreadcrumbTest, EqualityFieldByField) {
  // Timestamp, type and data are left out on purpose, so the changes below also cover a field
  // going from unset to set. The key extra lands in the unknown entries and gives the last change
  // something to remove.
  const auto base = RurereBreadcrumb::initWithDictionary(
      {{"level", "info"}, {"category", "c"}, {"message", "m"}, {"extra", 1}});
  // Each function changes one field only. Setting data to an empty dictionary must count as a
  // change too, since an empty dictionary is not the same as none.
  const std::function<void(RurereBreadcrumb&)> changes[] = {
      [](RurereBreadcrumb& b) { b.level = RurereEventLevel::debug; },
      [](RurereBreadcrumb& b) { b.category = std::nullopt; },
      [](RurereBreadcrumb& b) { b.timestamp = system_clock::now(); },
      [](RurereBreadcrumb& b) { b.type = "t"; },
      [](RurereBreadcrumb& b) { b.message = "other"; },
      [](RurereBreadcrumb& b) { b.data = Value::Dictionary{}; },
      [](RurereBreadcrumb& b) { b.setUnknown(std::nullopt); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy for each change keeps the changes from adding up. Checking that it equals base
    // first shows that the later difference comes from that one field.
    RurereBreadcrumb copy = *base;
    EXPECT_TRUE(copy == *base) << i;
    changes[i](copy);
    EXPECT_FALSE(copy == *base) << i;
  }
}

TEST(BreadcrumbTest, Description) {
  const auto crumb = RurereBreadcrumb::initWithDictionary({{"level", "fatal"}});
  const auto text = crumb->description();
  // rfind with position 0 is a prefix test. The address after 0x differs from run to run, so only
  // the text before it is compared.
  EXPECT_EQ(text.rfind("<RurereBreadcrumb: 0x", 0), 0u) << text;
  EXPECT_NE(text.find("\"level\": \"fatal\""), std::string::npos) << text;
}

TEST(UserTest, DictionaryRoundTrip) {
  Value::Dictionary dict;
  dict.set("id", "u1");
  dict.set("email", "a@example.com");
  dict.set("username", "alice");
  dict.set("ip_address", "{{auto}}");
  dict.set("segment", "beta");
  dict.set("name", "Alice");
  dict.set("geo", Value::dictionary({{"city", "Oslo"}}));
  dict.set("data", Value::dictionary({{"plan", "pro"}}));
  dict.set("custom", 5);
  // The keys name and geo are not read into their fields, although the user has both. They join
  // custom among the unknown entries, which makes three.
  const auto user = RurereUser::initWithDictionary(dict);
  EXPECT_EQ(user->userId(), "u1");
  EXPECT_EQ(user->ipAddress(), "{{auto}}");
  EXPECT_EQ(user->name(), std::nullopt);  // "name" and "geo" are unknown entries
  EXPECT_EQ(user->geo(), nullptr);
  EXPECT_EQ(user->unknown()->size(), 3u);
  // Unknown entries are written back under their own keys, so the output equals the input even
  // though name() and geo() are empty.
  EXPECT_EQ(user->serialize(), dict);
}

TEST(UserTest, UnknownEntriesReplaceKnownKeys) {
  // The id is a number where text is expected, so userId() stays empty and the number itself is
  // written back with its type unchanged.
  const auto user = RurereUser::initWithDictionary({{"id", 42}});
  EXPECT_EQ(user->userId(), std::nullopt);
  EXPECT_EQ(*user->serialize().find("id"), Value(42));

  RurereUser named;
  named.setName("Field");
  // Here field and unknown entry use the same key. The unknown entry is written over the field, so
  // "Field" does not appear in the output.
  named.setUnknown(Value::Dictionary{{"name", "Unknown wins"}});
  EXPECT_EQ(*named.serialize().find("name"), Value("Unknown wins"));
}

TEST(UserTest, SerializesGeoAndSanitizedData) {
  RurereUser user("u");
  auto geo = std::make_shared<RurereGeo>();
  geo->city = "Oslo";
  geo->countryCode = "NO";
  geo->region = "Oslo";
  user.setGeo(geo);
  // One date and one reserved key: the date, which is the epoch, is written as ISO text with
  // milliseconds, and the reserved key is dropped.
  user.setData(Value::Dictionary{{"since", system_clock::time_point{}}, {"__rurere", 1}});
  const auto dict = user.serialize();
  EXPECT_EQ(*dict.find("id"), Value("u"));
  EXPECT_EQ(*dict.find("geo"),
            Value::dictionary({{"city", "Oslo"}, {"country_code", "NO"}, {"region", "Oslo"}}));
  EXPECT_EQ(*dict.find("data"), Value::dictionary({{"since", "1970-01-01T00:00:00.000Z"}}));
}

// Equality and hash are checked first on two empty users, then after the same email has been set
// on one and finally on both, so that unset fields and equal contents are each covered.
TEST(UserTest, EqualityHashAndCopy) {
  RurereUser a;
  RurereUser b;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  a.setEmail("a@example.com");
  EXPECT_FALSE(a == b);
  b.setEmail("a@example.com");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());

  auto geo = std::make_shared<RurereGeo>();
  geo->city = "Oslo";
  a.setGeo(geo);
  a.setData(Value::Dictionary{{"k", 1}});
  const auto copy = a.copy();
  // The two geo records are different objects, as the next line shows, so this equality must
  // compare their contents and not their addresses.
  EXPECT_TRUE(*copy == a);
  EXPECT_NE(copy->geo(), a.geo());  // a copy of the record, not the same one
  // The test's pointer and the user `a` share one geo record, so this edit changes `a` but not the
  // copy. That is why the copy still says Oslo and the two users are no longer equal.
  geo->city = "Bergen";
  EXPECT_EQ(copy->geo()->city, "Oslo");
  EXPECT_FALSE(*copy == a);
}

TEST(UserTest, FieldsAreSafeToReadWhileWritten) {
  // Must be declared before the writer thread: locals are destroyed in reverse order, so the
  // thread is joined before the user it writes to goes away.
  RurereUser user;
  // Joins also when an ASSERT below returns early: the writer uses `user`.
  std::jthread writer([&] {
    // Alternates between 5 and 100 characters, so a read that mixed two writes would be likely to
    // show a wrong length or wrong text.
    for (int i = 0; i < 2000; ++i) user.setUsername(i % 2 ? "short" : std::string(100, 'x'));
  });
  for (int i = 0; i < 2000; ++i) {
    const auto dict = user.serialize();
    const auto* name = dict.find("username");
    // The key is missing until the writer has stored its first value, which is a valid outcome and
    // not a failure.
    if (name != nullptr) {
      ASSERT_TRUE(*name->string() == "short" || name->string()->size() == 100);
    }
  }
  writer.join();
}

TEST(RequestTest, Serialization) {
  RurereRequest empty;
  EXPECT_TRUE(empty.serialize().empty());

  RurereRequest request;
  // A size of zero is treated like an unset one and writes no key.
  request.setBodySize(0);
  EXPECT_EQ(request.serialize().find("body_size"), nullptr);
  request.setBodySize(512);
  request.setCookies("a=b");
  request.setFragment("top");
  // Header values are converted on output as well: the date becomes ISO text while ordinary text
  // passes through.
  request.setHeaders(Value::Dictionary{{"Date", system_clock::time_point{}}, {"Accept", "*/*"}});
  request.setMethod("GET");
  request.setQueryString("q=1");
  request.setUrl("https://example.com/path");
  EXPECT_EQ(
      request.serialize(),
      (Value::Dictionary{
          {"body_size", 512},
          {"cookies", "a=b"},
          {"fragment", "top"},
          {"headers", Value::dictionary({{"Date", "1970-01-01T00:00:00.000Z"}, {"Accept", "*/*"}})},
          {"method", "GET"},
          {"query_string", "q=1"},
          {"url", "https://example.com/path"}}));
  // A body of exactly 4 GiB still has a size.
  request.setBodySize(std::int64_t{1} << 32);
  // The size 4294967296 has only zeros in its lower 32 bits. Narrowed to 32 bits it would become
  // 0, and the key would vanish by the zero rule checked above.
  EXPECT_EQ(*request.serialize().find("body_size"), Value(std::int64_t{1} << 32));
}

}  // namespace
}  // namespace rurere
