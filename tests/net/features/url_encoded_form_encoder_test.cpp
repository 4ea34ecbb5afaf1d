// The URL-encoded form encoder: the texts of arrays, nested objects, booleans,
// dates, data, nil, key encodings and spaces, and a round trip through python's
// reference parser.
#include "net/features/url_encoded_form_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/python_query.h"
#include "net/features/url_encoded_form_serializer.h"
#include "platform/coding/coding.h"

namespace {

namespace coding = platform::coding;
using pneumatic::URLEncodedFormComponent;
using pneumatic::URLEncodedFormEncoder;
using EncoderOptions = URLEncodedFormEncoder::Options;

// Each call builds a fresh encoder, so no expectation can be affected by options set in an earlier
// one. The parameter is `auto`, so maps, vectors and local structs with their own `encode` member
// all go through here.
std::string encode(const auto& value, EncoderOptions options = {}) {
  return URLEncodedFormEncoder(std::move(options)).encode(value);
}

// Starts from default-constructed options and lets the caller change them in place. An expectation
// therefore differs from the defaults only in the fields its lambda names.
EncoderOptions with(auto change) {
  EncoderOptions options;
  change(options);
  return options;
}

// One value that is present and one that is nil, both written with `encodeIfPresent`. What becomes
// of `k` is then decided by the encoder's nil option, not by this type.
struct Optionals {
  std::optional<std::string> k;
  std::optional<std::string> a = "1";
  void encode(coding::Encoder& e) const {
    auto c = e.container();
    c.encodeIfPresent(a, "a");
    c.encodeIfPresent(k, "k");
  }
};

TEST(URLEncodedFormEncoder, DefaultsSortEscapeAndUsePercentSpaces) {
  const std::map<std::string, std::string> value = {{"b", "2"}, {"a", "1 2"}};
  // The digit after the escape belongs to the value: "a=1%202" is "1", then "%20", then "2".
  EXPECT_EQ(encode(value), "a=1%202&b=2");
  EXPECT_EQ(encode(value, with([](EncoderOptions& o) {
                     o.spaceEncoding = URLEncodedFormEncoder::SpaceEncoding::plusReplaced;
                   })),
            "a=1+2&b=2");
  // `&`, `=`, `+` and `#` have a meaning in a query, so they must be escaped in keys and values
  // alike. A bare `+` would be read back as a space. `/` and `?` stay as they are.
  const std::map<std::string, std::string> specials = {{"k&=+#", "v&=+#/?"}};
  EXPECT_EQ(encode(specials), "k%26%3D%2B%23=v%26%3D%2B%23/?");
}

TEST(URLEncodedFormEncoder, Arrays) {
  const std::map<std::string, std::vector<int>> value = {{"ids", {1, 2}}};
  using AE = URLEncodedFormEncoder::ArrayEncoding;
  struct Case {
    AE encoding;
    std::string text;
  };
  // "%5B" and "%5D" are the escaped square brackets, so the first text reads as ids[]=1&ids[]=2.
  const std::vector<Case> cases = {
      {AE::brackets(), "ids%5B%5D=1&ids%5B%5D=2"},
      {AE::noBrackets(), "ids=1&ids=2"},
      {AE::indexInBrackets(), "ids%5B0%5D=1&ids%5B1%5D=2"},
      {AE::customized([](std::string_view k, std::size_t i) {
         // The function returns the whole key for one element, built from the array's key and a
         // zero-based index: "ids" and 1 give "ids.1".
         return std::string(k) + "." + std::to_string(i);
       }),
       "ids.0=1&ids.1=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(value, with([&](EncoderOptions& o) { o.arrayEncoding = c.encoding; })),
              c.text);
  }
  // Sorted as whole texts: "[10]" comes before "[2]".
  std::vector<std::string> eleven;
  // Eleven elements are the fewest that reach a two-digit index, where text order and number order
  // part.
  for (int i = 0; i < 11; ++i) eleven.push_back("v");
  const auto text =
      encode(std::map<std::string, std::vector<std::string>>{{"k", eleven}},
             with([](EncoderOptions& o) { o.arrayEncoding = AE::indexInBrackets(); }));
  // The order is that of the escaped texts: "k%5B1%5D" precedes "k%5B10%5D" because `%` sorts
  // before `0`. With raw brackets, "[10]" would precede "[1]", as `0` sorts before `]`. The first
  // two pairs take 11 characters each with their `&`, the third takes 12, and "k%5B" makes 38,
  // stopping just before the next index.
  EXPECT_EQ(text.substr(0, 38), "k%5B0%5D=v&k%5B1%5D=v&k%5B10%5D=v&k%5B");
  // Brackets sort elements by value; unsorted output keeps index order.
  const std::map<std::string, std::vector<std::string>> letters = {{"x", {"b", "a"}}};
  EXPECT_EQ(encode(letters), "x%5B%5D=a&x%5B%5D=b");
  EXPECT_EQ(encode(letters, with([](EncoderOptions& o) { o.alphabetizeKeyValuePairs = false; })),
            "x%5B%5D=b&x%5B%5D=a");
}

TEST(URLEncodedFormEncoder, NestedObjectsAndKeyPaths) {
  const std::map<std::string, std::map<std::string, std::string>> value = {
      {"user", {{"name", "x"}}}};
  EXPECT_EQ(encode(value), "user%5Bname%5D=x");
  // With dots, the path "user.name" holds nothing that needs escaping, unlike the bracketed form.
  EXPECT_EQ(encode(value, with([](EncoderOptions& o) {
                     o.keyPathEncoding = URLEncodedFormEncoder::KeyPathEncoding::dots();
                   })),
            "user.name=x");
}

TEST(URLEncodedFormEncoder, BooleansNumbersDatesAndData) {
  struct Value {
    bool flag = true;
    double ratio = 2;
    // A float must be written with float precision. Widened to double first, 0.1f would show
    // digits beyond "0.1".
    float small = 0.1f;
    coding::Date when = coding::dateFromSecondsSince1970(1.5);
    coding::Data bytes = {0x01, 0xff};
    void encode(coding::Encoder& e) const {
      auto c = e.container();
      c.encode(flag, "flag");
      c.encode(ratio, "ratio");
      c.encode(small, "small");
      c.encode(when, "when");
      c.encode(bytes, "bytes");
    }
  };
  using DE = URLEncodedFormEncoder::DateEncoding;
  // By default a date counts seconds from the start of 2001, which is 978307200 seconds after
  // 1970, so 1.5 - 978307200 gives -978307198.5. The bytes 01 ff are "Af8=" in Base64, and the
  // padding sign is escaped as "%3D". The whole double keeps its ".0".
  EXPECT_EQ(encode(Value{}), "bytes=Af8%3D&flag=1&ratio=2.0&small=0.1&when=-978307198.5");
  // Left to encode itself, data becomes an array of byte numbers, so 0xff appears as 255 and the
  // array key rule adds brackets to "bytes". The 1.5 seconds become 1500.0 milliseconds.
  EXPECT_EQ(encode(Value{}, with([](EncoderOptions& o) {
                     o.boolEncoding = URLEncodedFormEncoder::BoolEncoding::literal;
                     o.dateEncoding = DE::millisecondsSince1970();
                     o.dataEncoding = URLEncodedFormEncoder::DataEncoding::deferredToData();
                   })),
            "bytes%5B%5D=1&bytes%5B%5D=255&flag=true&ratio=2.0&small=0.1&when=1500.0");
  const std::map<std::string, coding::Date> date = {
      {"d", coding::dateFromSecondsSince1970(1704164645)}};
  // The colons of the time are escaped as "%3A", while the hyphens of the date pass through.
  EXPECT_EQ(encode(date, with([](EncoderOptions& o) { o.dateEncoding = DE::iso8601(); })),
            "d=2024-01-02T03%3A04%3A05Z");
  EXPECT_EQ(encode(date, with([](EncoderOptions& o) { o.dateEncoding = DE::secondsSince1970(); })),
            "d=1704164645.0");
  EXPECT_EQ(encode(date, with([](EncoderOptions& o) {
                     o.dateEncoding = DE::formatted(coding::DateFormatter("yyyy-MM-dd"));
                   })),
            "d=2024-01-02");
  // An exception thrown by a custom date function has to reach the caller of `encode` rather than
  // be swallowed or turned into an encoder error.
  EXPECT_THROW(encode(date, with([](EncoderOptions& o) {
                        o.dateEncoding = DE::customized([](coding::Date) -> std::string {
                          throw std::runtime_error("no dates");
                        });
                      })),
               std::runtime_error);
}

TEST(URLEncodedFormEncoder, NilEncodings) {
  using NE = URLEncodedFormEncoder::NilEncoding;
  EXPECT_EQ(encode(Optionals{}), "a=1");
  // Dropping the value still leaves the key and its `=`, whereas the default leaves out the whole
  // pair.
  EXPECT_EQ(encode(Optionals{}, with([](EncoderOptions& o) { o.nilEncoding = NE::dropValue(); })),
            "a=1&k=");
  EXPECT_EQ(encode(Optionals{}, with([](EncoderOptions& o) { o.nilEncoding = NE::null(); })),
            "a=1&k=null");
  // A nil element takes no index: the next element gets the one it would have had.
  const std::map<std::string, std::vector<std::optional<int>>> list = {{"l", {1, std::nullopt, 3}}};
  EXPECT_EQ(encode(list, with([](EncoderOptions& o) {
                     o.arrayEncoding = URLEncodedFormEncoder::ArrayEncoding::indexInBrackets();
                   })),
            "l%5B0%5D=1&l%5B1%5D=3");
}

TEST(URLEncodedFormEncoder, KeyEncodings) {
  using KE = URLEncodedFormEncoder::KeyEncoding;
  const std::map<std::string, std::map<std::string, std::string>> value = {
      {"userName", {{"firstName", "x"}}}};
  struct Case {
    KE encoding;
    std::string text;
  };
  // The nested key shows how far each conversion reaches. Snake case, kebab case and the two case
  // changes alter both names, but capitalizing touches only the first letter of the path, and the
  // custom prefix appears once, in front of the path, not on each name.
  const std::vector<Case> cases = {
      {KE::useDefaultKeys(), "userName%5BfirstName%5D=x"},
      {KE::convertToSnakeCase(), "user_name%5Bfirst_name%5D=x"},
      {KE::convertToKebabCase(), "user-name%5Bfirst-name%5D=x"},
      {KE::capitalized(), "UserName%5BfirstName%5D=x"},
      {KE::uppercased(), "USERNAME%5BFIRSTNAME%5D=x"},
      {KE::lowercased(), "username%5Bfirstname%5D=x"},
      {KE::customized([](std::string_view k) { return "p_" + std::string(k); }),
       "p_userName%5BfirstName%5D=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(value, with([&](EncoderOptions& o) { o.keyEncoding = c.encoding; })), c.text);
  }
  // A run of capitals counts as one word: "userID" gives "user_id", not "user_i_d". In
  // "myURLProperty" the last capital of the run starts the next word, giving "my_url_property".
  const std::map<std::string, int> ids = {{"userID", 1}, {"myURLProperty", 2}};
  EXPECT_EQ(encode(ids, with([](EncoderOptions& o) { o.keyEncoding = KE::convertToSnakeCase(); })),
            "my_url_property=2&user_id=1");
}

TEST(URLEncodedFormEncoder, RootMustBeKeyed) {
  // A root array has no key that its elements could be written under, so encoding it is an error.
  EXPECT_THROW(encode(std::vector<int>{1}), URLEncodedFormEncoder::Error);
  // The error's description is checked too, so it is caught by hand; `FAIL` covers the case where
  // nothing is thrown.
  try {
    encode(std::string("text"));
    FAIL();
  } catch (const URLEncodedFormEncoder::Error& error) {
    EXPECT_EQ(error.componentDescription(), "string(\"text\")");
  }
  // Asking for a keyed container is enough to make the root an object. With nothing written into
  // it the result is an empty text, not an error.
  struct Nothing {
    void encode(coding::Encoder& e) const { (void)e.container(); }
  };
  EXPECT_EQ(encode(Nothing{}), "");
}

TEST(URLEncodedFormEncoder, RepeatedKeysAndIntegerKeyedMaps) {
  struct Twice {
    void encode(coding::Encoder& e) const {
      auto c = e.container();
      c.encode(1, "z");
      c.encode(2, "a");
      c.encode(3, "z");
    }
  };
  // The second write to "z" replaces the value but keeps the first position, so 3 stands before
  // "a". Sorting is off because it would hide that position.
  EXPECT_EQ(encode(Twice{}, with([](EncoderOptions& o) { o.alphabetizeKeyValuePairs = false; })),
            "z=3&a=2");
  // Integer keys become array elements in the order written; the numbers vanish.
  const std::map<std::string, std::map<int, std::string>> value = {{"f", {{5, "a"}, {9, "b"}}}};
  EXPECT_EQ(encode(value), "f%5B%5D=a&f%5B%5D=b");
  // `encodeComponent` gives the tree before it is turned into text, which shows directly that the
  // integer-keyed map became an array and not an object.
  const auto tree = URLEncodedFormEncoder().encodeComponent(value);
  EXPECT_EQ(tree.description(), "object([(\"f\", array([string(\"a\"), string(\"b\")]))])");
}

TEST(URLEncodedFormSerializer, EmptyArraysAndObjectsGiveEmptySegments) {
  const auto tree =
      URLEncodedFormComponent::makeObject({{"a", URLEncodedFormComponent::makeString("1")},
                                           {"e", URLEncodedFormComponent::makeArray()},
                                           {"o", URLEncodedFormComponent::makeObject()}});
  const pneumatic::URLEncodedFormSerializer serializer(
      false, {}, {}, URLEncodedFormEncoder::KeyPathEncoding::brackets(),
      URLEncodedFormEncoder::SpaceEncoding::percentEscaped,
      URLEncodedFormEncoder::defaultAllowedCharacters());
  // An empty collection yields an empty text without its key, but is still joined with `&`: "a=1",
  // "" and "" give "a=1&&".
  EXPECT_EQ(serializer.serialize(tree), "a=1&&");
}

TEST(URLEncodedFormEncoder, InvalidUtf8IsEscapedByteByByte) {
  // 0xff can't occur in UTF-8 and 0x80 is a continuation byte with no lead byte, while c3 a9 is a
  // valid pair. Each byte must survive as its own escape, with no replacement character.
  const std::map<std::string, std::string> value = {
      {std::string("k\xff"), std::string("\xc3\xa9\x80")}};
  EXPECT_EQ(encode(value), "k%FF=%C3%A9%80");
}

TEST(URLEncodedFormEncoder, TextsRoundTripThroughPythonsParser) {
  struct Form {
    std::map<std::string, std::string> strings;
    std::vector<std::string> list;
    void encode(coding::Encoder& e) const {
      auto c = e.container();
      // These keys are known only at run time, so each is wrapped in a `CodingKey`.
      for (const auto& [k, v] : strings) c.encode(v, coding::CodingKey(k));
      c.encode(list, "list");
    }
  };
  // The keys and values hold characters that would split or change the query if left unescaped, as
  // well as non-ASCII text and an empty value.
  const Form form{{{"plain", "value"},
                   {"space key", "a b"},
                   {"amp&eq=", "x&y=z"},
                   {"plus+", "1+1"},
                   {"hash#", "#frag"},
                   {"unicode", "h\xc3\xa9llo \xe2\x82\xac"},
                   {"empty", ""},
                   {"brackets[]", "[x]"},
                   {"slash/q?", "/?%"}},
                  {"one", "two"}};
  // The parser reads both "%20" and `+` as a space, so one expected list serves both settings.
  for (const auto space : {URLEncodedFormEncoder::SpaceEncoding::percentEscaped,
                           URLEncodedFormEncoder::SpaceEncoding::plusReplaced}) {
    const std::string text = encode(form, with([&](EncoderOptions& o) {
                                      o.spaceEncoding = space;
                                      // Without sorting, the pairs come out in the order written,
                                      // which is the map's order followed by the list. The
                                      // expected pairs below are built in that same order.
                                      o.alphabetizeKeyValuePairs = false;
                                    }));
    pneumatic::test::QueryPairs expected(form.strings.begin(), form.strings.end());
    // The brackets that the default array encoding adds are part of the key the parser returns.
    expected.emplace_back("list[]", "one");
    expected.emplace_back("list[]", "two");
    EXPECT_EQ(pneumatic::test::parseQslWithPython(text), expected) << text;
  }
}

}  // namespace
