// The object-level codec, checked against nlohmann-json on fixed and random
// documents and on malformed input.
#include "telemetry/rurere_crash/recording/tools/json_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using platform::Value;
using rurere::RurereCrashJSONCodec;

// With no options the keys come out in insertion order, b before a. The integer key 7 is written
// as the string "7", bytes become upper-case hex, and the 999 milliseconds of the date are dropped
// rather than rounded up to the next second.
TEST(JSONCodecTest, EncodesValuesTheWayTheRecorderWritesThem) {
  Value::Dictionary dictionary;
  dictionary.set("b", Value(2));
  dictionary.set("a", Value::array({Value(true), Value(), Value(1.5),
                                    Value(std::uint64_t{18446744073709551615u})}));
  dictionary.set(
      "date",
      Value(std::chrono::system_clock::time_point(std::chrono::milliseconds(951782400999))));
  dictionary.set("data", Value(Value::Bytes{0x00, 0xAB}));
  dictionary.set(Value(7), Value("seven"));
  const auto compact = RurereCrashJSONCodec::encode(Value(dictionary), 0);
  ASSERT_TRUE(compact);
  EXPECT_EQ(
      *compact,
      R"({"b":2,"a":[true,null,1.5,18446744073709551615],"date":"2000-02-29T00:00:00Z","data":"00AB","7":"seven"})");

  // Sorting must reach nested dictionaries too: x is inserted after y inside a, yet is written
  // before it.
  Value::Dictionary stringKeys;
  stringKeys.set("b", Value(1));
  stringKeys.set("a", Value::dictionary({{"y", Value(1)}, {"x", Value(2)}}));
  const auto sorted = RurereCrashJSONCodec::encode(
      Value(stringKeys),
      rurere::RurereCrashJSONEncodeOptionSorted | rurere::RurereCrashJSONEncodeOptionPrettyPrint);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted,
            "{\n    \"a\": {\n        \"x\": 2,\n        \"y\": 1\n    },\n    \"b\": 1\n}");
}

TEST(JSONCodecTest, EncodingErrorsNameTheirCause) {
  std::optional<platform::Error> error;
  // The error quotes the whole offending string, with its vertical tab left raw in the message.
  EXPECT_FALSE(RurereCrashJSONCodec::encode(Value::array({Value("tab\vbed")}), 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Invalid character in tab\vbed");
  EXPECT_EQ(error->domain(), "RurereCrashJSONCodecObjC");
  EXPECT_EQ(error->code(), 0);

  EXPECT_FALSE(RurereCrashJSONCodec::encode(
      Value::array({Value(platform::Error::make("d", 1, "x"))}), 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Could not determine type of Error");

  // The optional still holds the error of the previous call here, so this shows that the encoder
  // resets it on success.
  EXPECT_TRUE(RurereCrashJSONCodec::encode(Value::array(), 0, &error));
  EXPECT_FALSE(error) << "a success clears the error";
}

TEST(JSONCodecTest, DecodesWithTheNullOptions) {
  const std::string text = R"({"a":null,"b":[1,null,"x"],"c":{"d":null}})";
  auto plain = RurereCrashJSONCodec::decode(text, 0);
  ASSERT_TRUE(plain);
  // The dump is compared as text, so member order has to survive decoding as well as the values.
  EXPECT_EQ(plain->dumpJSON(), text);
  auto noArrayNulls =
      RurereCrashJSONCodec::decode(text, rurere::RurereCrashJSONDecodeOptionIgnoreNullsInArrays);
  EXPECT_EQ(noArrayNulls->dumpJSON(), R"({"a":null,"b":[1,"x"],"c":{"d":null}})");
  auto noObjectNulls =
      RurereCrashJSONCodec::decode(text, rurere::RurereCrashJSONDecodeOptionIgnoreNullsInObjects);
  // Dropping d leaves c behind as an empty object, and the null inside the array b stays, since
  // the two options act independently.
  EXPECT_EQ(noObjectNulls->dumpJSON(), R"({"b":[1,null,"x"],"c":{}})");
  auto onlyNull = RurereCrashJSONCodec::decode(
      R"({"a":null})", rurere::RurereCrashJSONDecodeOptionIgnoreNullsInObjects);
  // Losing its one member must not turn the top-level container into a missing result.
  ASSERT_TRUE(onlyNull);
  EXPECT_TRUE(onlyNull->isDictionary());
  EXPECT_EQ(onlyNull->size(), 0u);
}

TEST(JSONCodecTest, DecodingErrorsAreClearAndPartialObjectsOptional) {
  std::optional<platform::Error> error;
  // The trailing space matters: a number ending on the last byte counts as incomplete, so without
  // it the decode would fail before reaching the check for a top-level container.
  EXPECT_FALSE(RurereCrashJSONCodec::decode("42 ", 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Type Number not allowed as top level container");

  // The input has nine characters, so offset 9 is the end of the text, where more was expected.
  EXPECT_FALSE(RurereCrashJSONCodec::decode(R"({"a":[1,2)", 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Incomplete data (offset 9)");

  auto partial = RurereCrashJSONCodec::decode(
      R"({"a":[1,2)", rurere::RurereCrashJSONDecodeOptionKeepPartialObject, &error);
  ASSERT_TRUE(partial);
  // A number is never the last byte of a document, so the 2 is lost.
  EXPECT_EQ(partial->dumpJSON(), R"({"a":[1]})");
  EXPECT_TRUE(error) << "the error is still reported";

  EXPECT_TRUE(RurereCrashJSONCodec::decode("[]", 0, &error));
  EXPECT_FALSE(error);
}

TEST(JSONCodecTest, ErrorsFromAFormat) {
  // The format follows printf: the string, the integer and the double with one decimal become
  // "Invalid data (offset 7) 2.5".
  const auto error = rurere::error_with_domain_code_format("Domain", 42, "%s (offset %d) %.1f",
                                                           "Invalid data", 7, 2.5);
  EXPECT_EQ(error.domain(), "Domain");
  EXPECT_EQ(error.code(), 42);
  EXPECT_EQ(error.localizedDescription(), "Invalid data (offset 7) 2.5");
}

TEST(JSONCodecTest, KeyPathSearch) {
  // The member with an empty name is there to show that an empty path yields the container itself
  // and not the value stored under "".
  const auto document =
      RurereCrashJSONCodec::decode(R"({"a":[{"b":"found"},{"c":[10,11]}],"":{"e":1}})", 0);
  ASSERT_TRUE(document);
  struct Case {
    const char* path;
    const char* expected;  // compact JSON, or null for no result
  };
  // Leading slashes and a doubled slash are tolerated, and 1x works as index 1 on an array, while
  // x alone finds nothing. Index 2 is one past the end of a, and a/0/b/c tries to step into a
  // string; both give null instead of an error.
  for (const Case& c : {Case{"/a/0/b", R"("found")"}, Case{"a/0/b", R"("found")"},
                        Case{"///a/1/c/1", "11"}, Case{"a//b", R"("found")"},
                        Case{"a/1x/c/0", "10"}, Case{"a/x", nullptr}, Case{"a/2", nullptr},
                        Case{"a/0/b/c", nullptr}, Case{"missing", nullptr}, Case{"", nullptr}}) {
    const Value* found = rurere::key_path_deep_search(*document, c.path);
    // The empty path also has a null expectation in the table, so it has to be singled out before
    // the general case for null. The comparison is by address: the search returns a pointer into
    // the document, not a copy.
    if (c.expected == nullptr && std::string(c.path).empty()) {
      EXPECT_EQ(found, &*document) << "an empty path gives the container";
    } else if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(found->dumpJSON(), c.expected) << c.path;
    }
  }
}

// Random documents with numbers that survive six significant digits.
nlohmann::ordered_json randomDocument(std::mt19937& random, int depth) {
  // Below depth 3 the choice shrinks to kinds 0 to 5, which are scalars. Containers therefore
  // appear at depths 0 to 3 at most, which ends the recursion.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  auto text = [&] {
    // The literal is split before 0123 because a hex escape takes in all hex digits that follow
    // it; joined up, the digits would become part of \xAC.
    static const std::string alphabet =
        "ab \"\\/\t\n\r\b\f\xC3\xA9\xE2\x82\xAC"
        "0123";
    std::string s;
    const int length = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < length; ++i) {
      const char c =
          alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
      // Multi-byte letters are kept whole.
      if (static_cast<unsigned char>(c) >= 0x80) {
        // The pick may land on one of the five bytes of the two non-ASCII letters. Alone it would
        // be invalid UTF-8, which makes nlohmann's dump throw, so a complete letter replaces it.
        s += random() % 2 ? "\xC3\xA9" : "\xE2\x82\xAC";
      } else {
        s += c;
      }
    }
    return s;
  };
  switch (kind(random)) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      // The generator yields 32 bits, from which 0, 2^31 or 2^32 is taken, so results run from
      // -4294967296 to 4294967295.
      return static_cast<std::int64_t>(random()) -
             (1LL << 31) * static_cast<std::int64_t>(random() % 3);
    case 3:
      // The top bit of the 32 is shifted out, and bit 30 lands on bit 63. About half of the values
      // thus exceed the signed 64-bit range and need the unsigned path.
      return static_cast<std::uint64_t>(random()) << 33;
    case 4:
      // Quarters from -500 to 499.75 are exact in binary and need at most five significant digits,
      // so printing and reading them loses nothing.
      return static_cast<double>(static_cast<int>(random() % 4000) - 2000) / 4.0;
    case 5:
      return text();
    case 6: {
      auto array = nlohmann::ordered_json::array();
      const int n = std::uniform_int_distribution<int>(0, 4)(random);
      for (int i = 0; i < n; ++i) array.push_back(randomDocument(random, depth + 1));
      return array;
    }
    default: {
      auto object = nlohmann::ordered_json::object();
      const int n = std::uniform_int_distribution<int>(0, 4)(random);
      // A repeated key overwrites the earlier member, so the object may end up with fewer than n
      // members.
      for (int i = 0; i < n; ++i) object[text()] = randomDocument(random, depth + 1);
      return object;
    }
  }
}

TEST(JSONCodecTest, RoundTripsRandomDocumentsAgreeingWithNlohmann) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; ++round) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // The random value may be a scalar, which the codec refuses at the top level, so it is wrapped
    // in an object.
    document["root"] = randomDocument(random, 0);
    // Even rounds give compact text and odd rounds an indent of three, so the decoder meets both
    // forms of whitespace.
    const std::string reference = document.dump(round % 2 == 0 ? -1 : 3);

    std::optional<platform::Error> error;
    const auto decoded = RurereCrashJSONCodec::decode(reference, 0, &error);
    ASSERT_TRUE(decoded) << reference << ": " << error->localizedDescription();
    // Objects of ordered_json compare their members in sequence, so this also checks that the
    // order is kept.
    EXPECT_EQ(decoded->toOrderedJSON(), document) << reference;

    const auto encoded = RurereCrashJSONCodec::encode(*decoded, round % 3 == 0 ? 1 : 0, &error);
    ASSERT_TRUE(encoded) << reference;
    EXPECT_EQ(nlohmann::ordered_json::parse(*encoded), document) << *encoded;
  }
}

TEST(JSONCodecTest, MalformedInputGivesAnErrorAndNeverCrashes) {
  std::mt19937 random(7);
  const std::string seed =
      R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,false,null,{"b":{}}],"c":"\\\""})";
  for (int round = 0; round < 2000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The text must not be empty here, or the remainder would divide by zero; the reset at the
      // end of the loop body ensures that.
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          // The new byte can have any value, including NUL and bytes that break UTF-8.
          text[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          // One to three bytes go; near the end of the text erase stops at the last one.
          text.erase(at, 1 + random() % 3);
          break;
        default:
          // The literal holds eleven characters. Its \\0 is a backslash followed by the digit 0,
          // not a NUL.
          text.insert(at, 1, "{}[],:\"\\0e-"[random() % 11]);
          break;
      }
      if (text.empty()) text = "[";
    }
    std::optional<platform::Error> error;
    const auto decoded = RurereCrashJSONCodec::decode(text, 0, &error);
    if (!decoded) {
      ASSERT_TRUE(error) << text;
      EXPECT_FALSE(error->localizedDescription().empty());
    }
    // The check runs in one direction: the codec also takes some texts that strict JSON rejects,
    // so success on a rejected text is no failure.
    if (nlohmann::json::accept(text)) {
      // Whatever strict JSON accepts with a container at the top, the codec
      // reads to the same document (texts holding NUL end there in the
      // recorder's zero-terminated strings, so they are left out).
      const auto reference = nlohmann::json::parse(text);
      if (reference.is_structured() && reference.dump().find("\\u0000") == std::string::npos) {
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->toJSON(), reference) << text;
      }
    }
  }
}

}  // namespace
