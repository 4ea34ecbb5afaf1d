// Round trips and strategies of the JSON back end.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding/coding.h"

namespace coding = platform::coding;
using coding::CodingKey;
using coding::Data;
using coding::Date;
using coding::JSONDecoder;
using coding::JSONEncoder;

namespace {

// Codes itself through member functions. encode and decode have to agree on the key names, which
// are the camel case ones whatever key strategy the coder applies.
struct Account {
  std::string userName;
  std::optional<std::string> nickName;
  int loginCount = 0;
  Date createdAt;
  std::vector<std::string> roles;

  void encode(coding::Encoder& encoder) const {
    auto c = encoder.container();
    c.encode(userName, "userName");
    // An empty nickName writes no key at all, and decodeIfPresent below accepts that absence.
    c.encodeIfPresent(nickName, "nickName");
    c.encode(loginCount, "loginCount");
    c.encode(createdAt, "createdAt");
    c.encode(roles, "roles");
  }
  static Account decode(coding::Decoder& decoder) {
    auto c = decoder.container();
    Account a;
    a.userName = c.decode<std::string>("userName");
    a.nickName = c.decodeIfPresent<std::string>("nickName");
    a.loginCount = c.decode<int>("loginCount");
    a.createdAt = c.decode<Date>("createdAt");
    a.roles = c.decode<std::vector<std::string>>("roles");
    return a;
  }
  bool operator==(const Account&) const = default;
};

// A type made codable through the traits struct instead of members.
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

}  // namespace

// The specialization has to be declared in a scope that encloses platform::coding, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct platform::coding::Coding<Point> {
  // A point is written as a bare array, x first, so {1.5, -2} becomes [1.5,-2.0] with no keys.
  static void encode(const Point& p, Encoder& encoder) {
    auto c = encoder.unkeyedContainer();
    c.encode(p.x);
    c.encode(p.y);
  }
  static Point decode(Decoder& decoder) {
    auto c = decoder.unkeyedContainer();
    Point p;
    // Each decode call takes the next array element, so these two lines must keep the order used
    // in encode.
    p.x = c.decode<double>();
    p.y = c.decode<double>();
    return p;
  }
};

namespace {

Date at(double secondsSince1970) {
  return coding::dateFromSecondsSince1970(secondsSince1970);
}

TEST(JSONCoding, SnakeCaseKeysAndSecondsSince1970RoundTrip) {
  JSONEncoder encoder;
  encoder.keyEncodingStrategy = JSONEncoder::KeyEncodingStrategy::convertToSnakeCase();
  encoder.dateEncodingStrategy = JSONEncoder::DateEncodingStrategy::secondsSince1970();
  // Without sorting, the keys would come out in the order Account writes them, with user_name
  // first, and the text comparison below would fail.
  encoder.outputFormatting.sortedKeys = true;
  // The half second is exact in binary, so the date can be compared with == after its trip through
  // text. The empty nickName has no key in the expected text.
  const Account account{"ann", std::nullopt, 3, at(1700000000.5), {"admin", "dev"}};

  const std::string text = encoder.encodeToString(account);
  EXPECT_EQ(
      text,
      R"({"created_at":1700000000.5,"login_count":3,"roles":["admin","dev"],"user_name":"ann"})");

  JSONDecoder decoder;
  // The decoder needs the opposite key conversion: "created_at" in the text has to answer to the
  // "createdAt" that Account::decode asks for.
  decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase();
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::secondsSince1970();
  EXPECT_EQ(decoder.decode<Account>(text), account);
}

TEST(JSONCoding, OptionalNilIsNullThroughEncodeAndAbsentThroughEncodeIfPresent) {
  // Both members are empty in the first check, so the two calls differ just in what they do with
  // nil: encode writes a null and encodeIfPresent leaves the key out.
  struct Value {
    std::optional<int> a, b;
    void encode(coding::Encoder& e) const {
      auto c = e.container();
      c.encode(a, "a");
      c.encodeIfPresent(b, "b");
    }
  };
  EXPECT_EQ(JSONEncoder().encodeToString(Value{}), R"({"a":null})");
  EXPECT_EQ(JSONEncoder().encodeToString(Value{1, 2}), R"({"a":1,"b":2})");
  // Decoding: a missing key and null both read as absent through decodeIfPresent.
  struct Reader {
    std::optional<int> a, b;
    static Reader decode(coding::Decoder& d) {
      auto c = d.container();
      return {c.decodeIfPresent<int>("a"), c.decodeIfPresent<int>("b")};
    }
  };
  // Here "a" is null and "b" is not in the text, which covers both ways to be absent in one
  // decode.
  const auto r = JSONDecoder().decode<Reader>(R"({"a":null})");
  EXPECT_FALSE(r.a);
  EXPECT_FALSE(r.b);
}

TEST(JSONCoding, DateStrategies) {
  const Date date = at(1704164645);  // 2024-01-02T03:04:05Z
  struct Case {
    JSONEncoder::DateEncodingStrategy strategy;
    std::string text;
  };
  // The deferred form counts from 2001, so its number is 1704164645 - 978307200 = 725857445. The
  // formatted case has slashes in its text, which the encoder escapes by default; parsing both
  // sides removes that difference as well.
  const std::vector<Case> cases = {
      {JSONEncoder::DateEncodingStrategy::deferredToDate(), "[725857445.0]"},
      {JSONEncoder::DateEncodingStrategy::secondsSince1970(), "[1704164645.0]"},
      {JSONEncoder::DateEncodingStrategy::millisecondsSince1970(), "[1704164645000.0]"},
      {JSONEncoder::DateEncodingStrategy::iso8601(), R"(["2024-01-02T03:04:05Z"])"},
      {JSONEncoder::DateEncodingStrategy::formatted(coding::DateFormatter("yyyy/MM/dd HH'h'")),
       R"(["2024\/01\/02 03h"])"},
      {JSONEncoder::DateEncodingStrategy::customized(
           [](Date, coding::Encoder& e) { e.singleValueContainer().encode("custom"); }),
       R"(["custom"])"},
  };
  for (const auto& c : cases) {
    // A new encoder for each case keeps one strategy from leaking into the next.
    JSONEncoder encoder;
    encoder.dateEncodingStrategy = c.strategy;
    // nlohmann writes doubles without a forced ".0"; compare as parsed JSON.
    EXPECT_EQ(nlohmann::json::parse(encoder.encodeToString(std::vector<Date>{date})),
              nlohmann::json::parse(c.text))
        << c.text;
  }
  JSONDecoder decoder;
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601();
  EXPECT_EQ(decoder.decode<std::vector<Date>>(R"(["2024-01-02T03:04:05Z"])"),
            std::vector<Date>{date});
  // The same decoder is switched to the deferred strategy, which reads a number as seconds since
  // 2001 and must arrive at the same date as the ISO text.
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::deferredToDate();
  EXPECT_EQ(decoder.decode<std::vector<Date>>("[725857445]"), std::vector<Date>{date});
}

TEST(JSONCoding, DataAsBase64OrNumbers) {
  // The bits of 00 ff 10 regrouped by six are 0, 15, 60 and 16, which are A, P, 8 and Q in base64.
  // Three bytes fill the four characters, so there is no padding.
  const Data bytes = {0x00, 0xff, 0x10};
  EXPECT_EQ(JSONEncoder().encodeToString(std::vector<Data>{bytes}), R"(["AP8Q"])");
  JSONEncoder numbers;
  // With the deferred strategy the bytes become an array of numbers, nested in the array of the
  // outer vector.
  numbers.dataEncodingStrategy = JSONEncoder::DataEncodingStrategy::deferredToData();
  EXPECT_EQ(numbers.encodeToString(std::vector<Data>{bytes}), "[[0,255,16]]");

  EXPECT_EQ(JSONDecoder().decode<std::vector<Data>>(R"(["AP8Q"])")[0], bytes);
  JSONDecoder fromNumbers;
  fromNumbers.dataDecodingStrategy = JSONDecoder::DataDecodingStrategy::deferredToData();
  EXPECT_EQ(fromNumbers.decode<std::vector<Data>>("[[0,255,16]]")[0], bytes);
}

TEST(JSONCoding, OutputFormatting) {
  // std::map already iterates "a" before "b", so the expected order does not depend on sortedKeys.
  // The slash shows the default escaping.
  const std::map<std::string, std::string> value = {{"b", "x/y"}, {"a", "1"}};
  JSONEncoder encoder;
  EXPECT_EQ(encoder.encodeToString(value), R"({"a":"1","b":"x\/y"})");
  // The options add up on the one encoder, so the pretty printed text further down has unescaped
  // slashes too.
  encoder.outputFormatting.withoutEscapingSlashes = true;
  EXPECT_EQ(encoder.encodeToString(value), R"({"a":"1","b":"x/y"})");
  encoder.outputFormatting.prettyPrinted = true;
  EXPECT_EQ(encoder.encodeToString(value), "{\n  \"a\": \"1\",\n  \"b\": \"x/y\"\n}");
}

TEST(JSONCoding, KeepsWrittenOrderUnlessSorted) {
  // Writes "z" twice to pin down duplicates: the later value 3 replaces 1 but stays ahead of "a".
  // Sorting then moves "a" to the front and leaves the values alone.
  struct Ordered {
    void encode(coding::Encoder& e) const {
      auto c = e.container();
      c.encode(1, "z");
      c.encode(2, "a");
      c.encode(3, "z");  // a second write keeps the first position
    }
  };
  EXPECT_EQ(JSONEncoder().encodeToString(Ordered{}), R"({"z":3,"a":2})");
  JSONEncoder sorted;
  sorted.outputFormatting.sortedKeys = true;
  EXPECT_EQ(sorted.encodeToString(Ordered{}), R"({"a":2,"z":3})");
}

TEST(JSONCoding, InvalidUtf8IsReplacedNotThrown) {
  // The bytes ff and fe cannot occur in UTF-8. Each one is replaced by its own U+FFFD, which is EF
  // BF BD in the output, and the "ok" before them survives.
  const std::vector<std::string> value = {std::string("ok\xff\xfe", 4)};
  EXPECT_EQ(JSONEncoder().encodeToString(value), "[\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"]");
}

TEST(JSONCoding, IntegerKeyedMapsAndTraitTypes) {
  // Integer keys are written as decimal strings and parsed back on decoding. Their order is that
  // of the map, 2 before 10, where sorting them as text would put "10" first.
  const std::map<int, Point> value = {{2, {1.5, -2}}, {10, {0, 0}}};
  const std::string text = JSONEncoder().encodeToString(value);
  EXPECT_EQ(text, R"({"2":[1.5,-2.0],"10":[0.0,0.0]})");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside
  // std::map<int, Point>.
  EXPECT_EQ((JSONDecoder().decode<std::map<int, Point>>(text)), value);
}

TEST(JSONCoding, NlohmannValuesPassThroughBothWays) {
  // 18446744073709551615 is the largest unsigned 64-bit value. It fits neither a signed integer
  // nor a double without loss, so the comparison fails if the coder passes numbers through either
  // of them.
  const auto json =
      nlohmann::json::parse(R"({"a":[1,-2,3.5,true,null,"s"],"b":{"c":18446744073709551615}})");
  EXPECT_EQ(nlohmann::json::parse(JSONEncoder().encodeToString(json)), json);
  EXPECT_EQ(JSONDecoder().decode<nlohmann::json>(json.dump()), json);
  EXPECT_EQ(JSONEncoder().encodeJSON(json), json);
}

TEST(JSONCoding, NonFiniteNumbersFailUnlessGivenTexts) {
  const std::vector<double> value = {NAN};
  // JSON has no form for NaN, so encoding it throws unless the strategy supplies texts.
  EXPECT_THROW(JSONEncoder().encodeToString(value), coding::EncodingError);
  JSONEncoder encoder;
  // The strategy takes the texts for positive infinity, negative infinity and NaN in that order.
  // The decoder must be given the same ones to recognize them.
  encoder.nonConformingFloatEncodingStrategy = {true, "+inf", "-inf", "nan"};
  EXPECT_EQ(encoder.encodeToString(std::vector<double>{NAN, INFINITY}), R"(["nan","+inf"])");
  JSONDecoder decoder;
  decoder.nonConformingFloatDecodingStrategy = {true, "+inf", "-inf", "nan"};
  EXPECT_TRUE(std::isinf(decoder.decode<std::vector<double>>(R"(["+inf"])")[0]));
}

TEST(JSONCoding, FloatsKeepTheirShortForm) {
  // Shortest digits are chosen at float precision. Going through double would expose the rounding
  // of 0.1f and print 0.10000000149011612.
  EXPECT_EQ(JSONEncoder().encodeToString(std::vector<float>{0.1f}), "[0.1]");
}

}  // namespace
