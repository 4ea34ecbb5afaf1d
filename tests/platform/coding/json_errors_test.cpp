// Decoding errors: kinds, coding paths, and texts that never quote input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coding/coding.h"
#include "platform/foundation/result.h"

namespace coding = platform::coding;
using coding::DecodingError;
using coding::JSONDecoder;

namespace {

// The element type of Reply. It asks for one required string, so a bad "id" gives an error whose
// path runs through the array index.
struct Item {
  std::string id;
  static Item decode(coding::Decoder& d) {
    auto c = d.container();
    return {c.decode<std::string>("id")};
  }
};
struct Reply {
  std::vector<Item> items;
  static Reply decode(coding::Decoder& d) {
    auto c = d.container();
    return {c.decode<std::vector<Item>>("items")};
  }
};

// Decodes text as a Reply and hands back the error for inspection. It returns a copy, since the
// caught object ends with the handler. If decoding succeeds, the test is marked as failed and a
// placeholder error lets the caller carry on.
DecodingError decodeError(const std::string& text) {
  try {
    (void)JSONDecoder().decode<Reply>(text);
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "no error for " << text;
  return DecodingError::dataCorrupted({});
}

TEST(DecodingErrors, KindsAndPaths) {
  struct Case {
    std::string text;
    DecodingError::Kind kind;
    std::string path;
  };
  // The path ends at the value that was wrong. A null "id" exists, so its path is items[0].id,
  // while an absent "id" has no value to point at and the path stops at the object, items[1]. An
  // error at the top has an empty path, shown as <root>.
  const std::vector<Case> cases = {
      {R"({"items":[{"id":"a"},{"id":7}]})", DecodingError::Kind::typeMismatch, "items[1].id"},
      {R"({"items":[{"id":"a"},{}]})", DecodingError::Kind::keyNotFound, "items[1]"},
      {R"({"items":[{"id":null}]})", DecodingError::Kind::valueNotFound, "items[0].id"},
      {R"({"items":{"id":"a"}})", DecodingError::Kind::typeMismatch, "items"},
      {R"({"items":[null]})", DecodingError::Kind::valueNotFound, "items[0]"},
      {R"([1])", DecodingError::Kind::typeMismatch, "<root>"},
  };
  for (const auto& c : cases) {
    const auto error = decodeError(c.text);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(coding::pathText(error.context().codingPath), c.path) << c.text;
  }
  // For an absent key the name is carried by key(), as the path does not include it.
  EXPECT_EQ(decodeError(R"({"items":[{}]})").key()->stringValue, "id");
}

TEST(DecodingErrors, MalformedTextIsCorruptedDataWithoutTheInput) {
  // The closing brace is left out, so parsing fails before Reply is looked at. The message must
  // still not repeat the value it stumbled over.
  const auto error = decodeError(R"({"token":"s3cret-value")");
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
}

// A number no double holds is corrupted data, not an escaping parser error.
TEST(DecodingErrors, NumbersBeyondADoubleAreCorruptedDataWithoutTheInput) {
  // The largest double is about 1.8e308. "[1e999]" is also the wrong shape for a Reply, yet
  // dataCorrupted is expected and not typeMismatch, so the number has to be refused while the text
  // is parsed.
  for (const char* text : {"[1e999]", R"({"a":[3.5e5518]})", "[-1e400]"}) {
    const auto error = decodeError(text);
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << text;
    EXPECT_EQ(std::string(error.what()).find("e999"), std::string::npos) << error.what();
  }
}

// 300 has the right JSON type but exceeds 127, the largest std::int8_t, so the kind is
// dataCorrupted and not typeMismatch. The message names the target type.
TEST(DecodingErrors, IntegersOutOfRangeAreCorruptedData) {
  try {
    (void)JSONDecoder().decode<std::vector<std::int8_t>>("[300]");
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_NE(std::string(error.what()).find("Int8"), std::string::npos);
  }
  EXPECT_THROW((void)JSONDecoder().decode<std::vector<unsigned>>("[-1]"), DecodingError);
  EXPECT_THROW((void)JSONDecoder().decode<std::vector<int>>("[1.5]"), DecodingError);
  // A number written with a fraction part still decodes as an integer if its value is whole: 2.0
  // is accepted and 1.5 above is not.
  EXPECT_EQ(JSONDecoder().decode<std::vector<int>>("[2.0]"), std::vector<int>{2});
}

TEST(DecodingErrors, ConvertToThePlatformErrorAndBack) {
  // The conversion to platform::Error keeps the concrete error inside. as() gets it back with its
  // kind, and raise() throws it as DecodingError, so handlers for that type still match.
  const platform::Error error = decodeError("[1]");
  ASSERT_TRUE(error.is<DecodingError>());
  EXPECT_EQ(error.as<DecodingError>()->kind(), DecodingError::Kind::typeMismatch);
  EXPECT_THROW(error.raise(), DecodingError);
}

TEST(EncodingErrors, SecondValueInOneSingleValueContainer) {
  // A single value container holds one value, so the second encode throws and does not overwrite
  // the 1.
  struct Twice {
    void encode(coding::Encoder& e) const {
      auto c = e.singleValueContainer();
      c.encode(1);
      c.encode(2);
    }
  };
  EXPECT_THROW((void)coding::JSONEncoder().encodeToString(std::vector<Twice>{Twice{}}),
               coding::EncodingError);
  // Writes nothing at all. At the top level that is an error, as there would be no document, but
  // as an array element it becomes an empty object.
  struct Nothing {
    void encode(coding::Encoder&) const {}
  };
  EXPECT_THROW((void)coding::JSONEncoder().encodeToString(Nothing{}), coding::EncodingError);
  EXPECT_EQ(coding::JSONEncoder().encodeToString(std::vector<Nothing>{Nothing{}}), "[{}]");
}

}  // namespace
