/*
 * Checks a dynamic value type: its kinds and accessors, its ordered dictionary, equality, and its
 * conversion to JSON and to readable text, along with the ISO 8601 and Base64 helpers. Values are
 * built by assignment or through the array and dictionary builders, written out, and compared with
 * exact text. JSON has no dates or bytes, so these come back as numbers and strings, and a reader
 * must know which fields to convert.
 */
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/base64.h"

namespace {

using platform::JSONOptions;
using platform::Value;
using namespace std::chrono_literals;

// The milliseconds are added to the seconds, also before 1970: dateAt(-1, 500) is half a second
// before the epoch.
Value::Date dateAt(std::int64_t seconds, std::int64_t millis = 0) {
  return Value::Date(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

TEST(ValueTest, KindsAndAccessors) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(nullptr).isNull());
  EXPECT_EQ(Value(true).boolValue(), true);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::integer);
  EXPECT_EQ(Value(5u).kind(), Value::Kind::unsignedInteger);
  EXPECT_EQ(Value(UINT64_MAX).uintValue(), UINT64_MAX);
  // Integer accessors give nothing when the number doesn't fit the type asked for, rather than
  // wrapping around.
  EXPECT_FALSE(Value(UINT64_MAX).intValue());
  EXPECT_FALSE(Value(-1).uintValue());
  // A double reads as an integer if it has no fraction and is in range; 9.3e18 is above the
  // int64_t maximum of about 9.22e18.
  EXPECT_EQ(Value(2.0).intValue(), 2);
  EXPECT_FALSE(Value(2.5).intValue());
  EXPECT_FALSE(Value(9.3e18).intValue());
  EXPECT_EQ(Value(3).doubleValue(), 3.0);
  // Guards against a literal ending up as a bool, to which a pointer converts implicitly.
  EXPECT_EQ(Value("s").kind(), Value::Kind::string);
  EXPECT_EQ(*Value(std::string_view("sv")).string(), "sv");
  EXPECT_EQ(Value(Value::Bytes{1}).kind(), Value::Kind::bytes);
  EXPECT_EQ(Value(dateAt(1)).kind(), Value::Kind::date);
  // Coarser time points convert.
  EXPECT_EQ(Value(std::chrono::sys_seconds(10s)).dateValue(), dateAt(10));
  EXPECT_EQ(Value::array({1, 2}).size(), 2u);
  EXPECT_EQ(Value(platform::Error::make("D", 1)).kind(), Value::Kind::error);
  // Accessors of the wrong kind give nothing rather than converting.
  EXPECT_EQ(Value(1).string(), nullptr);
  EXPECT_FALSE(Value("1").intValue());
  EXPECT_FALSE(Value(true).intValue());
  EXPECT_EQ(Value(1).stringOr("fallback"), "fallback");
}

TEST(ValueTest, DictionaryKeepsInsertionOrderAndAcceptsAnyKey) {
  Value::Dictionary d;
  d["zeta"] = 1;
  d["alpha"] = 2;
  d.set(Value(7), "seven");
  d.set(Value(true), "yes");
  d["mid"] = 3;
  d["alpha"] = 20;  // replaced in place
  ASSERT_EQ(d.size(), 5u);
  std::vector<std::string> order;
  for (const auto& [key, value] : d) order.push_back(key.description());
  // Strings are described with quotes, which would tell a key "7" from the number 7.
  EXPECT_EQ(order, (std::vector<std::string>{"\"zeta\"", "\"alpha\"", "7", "true", "\"mid\""}));
  EXPECT_EQ(*d.find("alpha"), Value(20));
  EXPECT_EQ(*d.find(Value(7)), Value("seven"));
  EXPECT_EQ(*d.find(Value(7u)), Value("seven"));  // numbers match across kinds
  EXPECT_EQ(d.find(Value("7")), nullptr);         // but not strings
  EXPECT_EQ(*d.find(Value(true)), Value("yes"));

  EXPECT_TRUE(d.erase("zeta"));
  EXPECT_FALSE(d.erase("zeta"));
  // The order was zeta, alpha, 7, true, mid. With zeta and 7 gone, alpha moves from 1 to 0 and mid
  // from 4 to 2.
  EXPECT_TRUE(d.erase(Value(7)));
  // The string index follows the shifted positions.
  EXPECT_EQ(*d.find("alpha"), Value(20));
  EXPECT_EQ(*d.find("mid"), Value(3));
  EXPECT_EQ(d.entryAt(0).first, Value("alpha"));
  EXPECT_EQ(d.entryAt(2).first, Value("mid"));
}

TEST(ValueTest, Equality) {
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(0), Value());
  // Converted to unsigned, -1 would equal UINT64_MAX, so the comparison has to take the sign into
  // account.
  EXPECT_NE(Value(-1), Value(UINT64_MAX));
  // The double is 2^64. UINT64_MAX rounds up to it when converted to double, so comparing both as
  // doubles would wrongly find them equal.
  EXPECT_NE(Value(UINT64_MAX), Value(18446744073709551616.0));
  EXPECT_NE(Value("a"), Value(Value::Bytes{'a'}));
  // Dictionaries compare without regard to order although they keep it; arrays compare position by
  // position.
  EXPECT_EQ(Value::dictionary({{"a", 1}, {"b", 2}}), Value::dictionary({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 1}, {"b", 2}}));
  EXPECT_NE(Value::array({1, 2}), Value::array({2, 1}));
}

TEST(ValueTest, JsonRoundTripKeepsNestedOrderDatesAndBytes) {
  // Subscripting a null Value turns it into a dictionary, so neither the root nor "nested" has to
  // be created first.
  Value root;
  root["z"] = "last letter first";
  root["nested"]["b"] = 1;
  root["nested"]["a"] = Value::array({true, nullptr, 2.5, -3, "x"});
  root["bytes"] = Value::Bytes{0x00, 0xFF, 0x10, 0x80};
  root["when"] = dateAt(1700000000, 250);
  root["big"] = UINT64_MAX;

  const std::string text = root.dumpJSON();
  EXPECT_EQ(text,
            "{\"z\":\"last letter first\",\"nested\":{\"b\":1,\"a\":[true,null,2.5,-3,\"x\"]},"
            "\"bytes\":\"AP8QgA==\",\"when\":1700000000.25,\"big\":18446744073709551615}");

  // ordered_json keeps the keys as they stand in the text; with the sorting json type, the
  // comparison of the two texts below would fail.
  const Value back = Value::fromJSON(nlohmann::ordered_json::parse(text));
  // Dates and bytes come back in their JSON form: the caller knows the schema.
  EXPECT_EQ(back.find("when")->doubleValue(), 1700000000.25);
  EXPECT_EQ(platform::base64Decode(*back.find("bytes")->string()),
            (Value::Bytes{0x00, 0xFF, 0x10, 0x80}));
  EXPECT_EQ(back.find("big")->kind(), Value::Kind::unsignedInteger);
  EXPECT_EQ(back.find("nested")->find("b")->kind(), Value::Kind::integer);
  EXPECT_EQ(back.dumpJSON(), text);
  // The sorted nlohmann::json form holds the same data.
  EXPECT_EQ(Value::fromJSON(root.toJSON()), back);
}

TEST(ValueTest, JsonOptionsForDatesBytesAndKeys) {
  // 978307200 is the start of 2001 in seconds since 1970, so this date lies one minute and 5 ms
  // later: 60.005 when counted from 2001.
  const Value date = dateAt(978307200 + 60, 5);
  struct Case {
    JSONOptions::DateEncoding encoding;
    std::string expected;
  };
  for (const Case& c : {
           Case{JSONOptions::DateEncoding::secondsSince1970, "978307260.005"},
           Case{JSONOptions::DateEncoding::millisecondsSince1970, "978307260005"},
           Case{JSONOptions::DateEncoding::secondsSince2001, "60.005"},
           Case{JSONOptions::DateEncoding::iso8601, "\"2001-01-01T00:01:00.005Z\""},
       }) {
    JSONOptions options;
    options.dates = c.encoding;
    EXPECT_EQ(date.dumpJSON(options), c.expected);
  }

  JSONOptions numbers;
  numbers.bytes = JSONOptions::BytesEncoding::numberArray;
  EXPECT_EQ(Value(Value::Bytes{1, 255}).dumpJSON(numbers), "[1,255]");

  Value::Dictionary keyed;
  keyed.set(Value(1), "one");
  keyed.set(Value(false), "no");
  keyed.set("s", "string");
  const Value withKeys(keyed);
  // By default the keys 1 and false are written as the texts "1" and "false". The other two
  // options drop such entries or throw.
  EXPECT_EQ(withKeys.dumpJSON(), "{\"1\":\"one\",\"false\":\"no\",\"s\":\"string\"}");
  JSONOptions skip;
  skip.nonStringKeys = JSONOptions::NonStringKeys::skip;
  EXPECT_EQ(withKeys.dumpJSON(skip), "{\"s\":\"string\"}");
  JSONOptions fail;
  fail.nonStringKeys = JSONOptions::NonStringKeys::fail;
  EXPECT_THROW((void)withKeys.dumpJSON(fail), std::invalid_argument);

  // JSON has no way to write infinity, so null takes its place.
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).dumpJSON(), "null");
  EXPECT_EQ(Value(platform::Error::make("D", 4, "four")).dumpJSON(),
            "\"Error Domain=D Code=4 \\\"four\\\" UserInfo={NSLocalizedDescription=four}\"");
  // Invalid UTF-8 is replaced, not thrown on.
  EXPECT_EQ(Value(std::string("a\xFF")).dumpJSON(), "\"a\xEF\xBF\xBD\"");
}

TEST(ValueTest, FromJsonBinaryBecomesBytes) {
  // A binary value can't come from parsing JSON text; it is built in code, as here, or read from a
  // binary format.
  const auto json = nlohmann::json::binary({1, 2, 3});
  EXPECT_EQ(*Value::fromJSON(json).bytes(), (Value::Bytes{1, 2, 3}));
}

TEST(ValueTest, DescriptionIsReadable) {
  Value v;
  v["name"] = "tab\there \"q\"";
  // Long byte data is cut short in the description, with its full length of 40 given after the
  // cut.
  v["data"] = Value::Bytes(40, 0xAB);
  v["when"] = dateAt(0, 1);
  v["list"] = Value::array({1, 2u, 0.5, Value()});
  // 0xC3 opens a two-byte UTF-8 sequence that is not completed. The description shows the byte as
  // an escape, while dumpJSON() puts U+FFFD in place of an invalid byte.
  v["bad"] = std::string("x\xC3");
  EXPECT_EQ(v.description(),
            "{\"name\": \"tab\\there \\\"q\\\"\", \"data\": "
            "<abababababababababababababababababababababababababababababababab...> (40 bytes), "
            "\"when\": 1970-01-01T00:00:00.001Z, \"list\": [1, 2, 0.5, null], "
            "\"bad\": \"x\\xc3\"}");
}

TEST(ValueTest, BuildersRefuseTheWrongKind) {
  Value number(1);
  // A value that already holds another kind throws instead of being overwritten; only a null value
  // takes on the kind that the call needs.
  EXPECT_THROW(number["k"], std::invalid_argument);
  EXPECT_THROW(number.push_back(1), std::invalid_argument);
  Value list;
  list.push_back(1);
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.find("k"), nullptr);
}

TEST(ValueTest, Iso8601ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::optional<Value::Date> expected;
  };
  // 01:01 at +01:00 and 23:01 the day before at -0100 are both 00:01 UTC. An impossible day, a
  // missing zone, trailing text and a missing time are refused.
  for (const Case& c : {
           Case{"1970-01-01T00:00:00Z", dateAt(0)},
           Case{"2001-01-01T00:01:00.005Z", dateAt(978307260, 5)},
           Case{"2001-01-01T01:01:00+01:00", dateAt(978307260)},
           Case{"2000-12-31T23:01:00-0100", dateAt(978307260)},
           Case{"2024-02-30T00:00:00Z", std::nullopt},
           Case{"2024-01-01T00:00:00", std::nullopt},
           Case{"2024-01-01T00:00:00Zjunk", std::nullopt},
           Case{"2024-01-01", std::nullopt},
           Case{"2200-01-01T00:00:00Z", dateAt(7258118400)},
           // Beyond what the clock's nanosecond ticks hold (1677 to 2262).
           Case{"3024-02-06T07:38:04.123+02:00", std::nullopt},
           Case{"0001-01-01T00:00:00Z", std::nullopt},
       }) {
    EXPECT_EQ(platform::parseISO8601(c.text), c.expected) << c.text;
  }
  // -1 s + 500 ms is -0.5 s. The whole seconds must round down, not towards zero, to give 23:59:59
  // and a positive fraction.
  EXPECT_EQ(platform::formatISO8601(dateAt(-1, 500)), "1969-12-31T23:59:59.500Z");
}

TEST(Base64Test, EncodesAndDecodes) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(platform::base64Encode(c.plain), c.encoded);
    const auto decoded = platform::base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
  // Padding may be left off altogether, but the list below shows that partial or misplaced padding
  // is refused.
  EXPECT_EQ(platform::base64Decode("Zg"), (std::vector<std::uint8_t>{'f'}));
  // "Zh==" has valid characters and padding, but "h" is 33 (100001), and the low four bits that
  // the single byte leaves over aren't zero, as they are for "g" (100000). A lone "Z" carries 6
  // bits, too few for a byte.
  for (const char* bad : {"Z", "Zg=a", "Z===", "Zh==", "a*bc", "Zm9v\n"}) {
    EXPECT_FALSE(platform::base64Decode(bad)) << bad;
  }
}

}  // namespace
