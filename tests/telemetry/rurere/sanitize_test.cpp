// The sanitizer and the dictionary helpers, on nested values with dates,
// bytes, errors, nulls and non-string keys.
#include "telemetry/rurere/core/sanitize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace rurere {
namespace {

using platform::Value;
using std::chrono::duration;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::time_point_cast;
using std::chrono::year;

// sys_days counts from the epoch in UTC, so the test does not depend on the machine's time zone.
// The cast brings the sum, which is in milliseconds, to the tick size that Value::Date uses.
const Value::Date kDate = time_point_cast<Value::Date::duration>(
    sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9} + milliseconds{123});
constexpr const char* kDateText = "2024-05-06T07:08:09.123Z";

TEST(SanitizeTest, NestedDictionaryBecomesJsonCompatible) {
  Value::Dictionary inner;
  inner.set("when", kDate);
  inner.set("__rurere_hidden", 1);
  inner.set("bytes", Value(Value::Bytes{0x01, 0x02}));
  Value::Dictionary input;
  input.set("text", "hello");
  input.set("int", -5);
  // The largest unsigned 64-bit number. It does not fit a signed one, so it would change if the
  // sanitizer passed integers through a signed type.
  input.set("unsigned", 18446744073709551615ull);
  input.set("real", 1.5);
  input.set("flag", true);
  input.set("__rurere_internal", "dropped");
  // The reserved prefix is __rurere itself, with no underscore needed after it. The next key
  // starts with a single underscore and is therefore kept.
  input.set("__rurereAlsoDropped", 1);
  input.set("_rurere_kept", 2);
  input.set("nested", Value(inner));
  input.set("list", Value::array({Value(kDate), Value(Value::array({kDate})), Value(nullptr)}));
  input.set("null", nullptr);
  // Keys that are not text become text: 42 turns into "42", true into "1" and 2.5 into "2.5".
  input.set(Value(42), "number key");
  input.set(Value(true), "bool key");
  input.set(Value(2.5), "real key");
  input.set("error", Value(platform::Error::make("Domain", 7, "Broken")));
  // A copy to compare with afterwards, covering the nested values too.
  const Value::Dictionary before = input;

  const auto out = sanitize_dictionary(input);
  EXPECT_EQ(input, before) << "the input must not change";

  Value::Dictionary expectedInner;
  expectedInner.set("when", kDateText);
  // Bytes are replaced by their description. The expected text is taken from the same method, so
  // the test does not fix its exact format.
  expectedInner.set("bytes", Value(Value::Bytes{0x01, 0x02}).description());
  Value::Dictionary expected;
  expected.set("text", "hello");
  expected.set("int", -5);
  expected.set("unsigned", 18446744073709551615ull);
  expected.set("real", 1.5);
  expected.set("flag", true);
  expected.set("_rurere_kept", 2);
  expected.set("nested", Value(expectedInner));
  // Dates are converted at any depth shown here, including an array inside an array. A null
  // becomes the text "<null>" instead of being removed, so the list keeps its length of three.
  expected.set("list", Value::array({kDateText, Value::array({kDateText}), "<null>"}));
  expected.set("null", "<null>");
  expected.set("42", "number key");
  expected.set("1", "bool key");
  expected.set("2.5", "real key");
  expected.set("error", platform::Error::make("Domain", 7, "Broken").description());
  EXPECT_EQ(out, expected) << Value(out).description();

  // Every key is text, so the result dumps as JSON without help.
  for (const auto& [key, value] : out) EXPECT_TRUE(key.isString()) << key.description();
  // Asks the conversion to fail on keys that are not text, so that one left over could not be
  // quietly turned into text at this point.
  const auto json = Value(out).toJSON(
      platform::JSONOptions{.nonStringKeys = platform::JSONOptions::NonStringKeys::fail});
  EXPECT_EQ(json["nested"]["when"], kDateText);
  EXPECT_EQ(json["list"][1][0], kDateText);
}

// The number 1 and the text "1" are different keys in the input but become the same key in the
// output. The value inserted last wins, so both orders are tried: text after number keeps the
// text's value, and number after text keeps the number's.
TEST(SanitizeTest, KeyCollisionKeepsOneEntryAndTheLaterValue) {
  Value::Dictionary numberFirst;
  numberFirst.set(Value(1), "from number");
  numberFirst.set("1", "from text");
  const auto a = sanitize_dictionary(numberFirst);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(*a.find("1"), Value("from text"));

  Value::Dictionary textFirst;
  textFirst.set("1", "from text");
  textFirst.set(Value(1), "from number");
  const auto b = sanitize_dictionary(textFirst);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(*b.find("1"), Value("from number"));
}

// An absent dictionary, a null and a plain text all give no result, while an empty dictionary
// gives an empty one. Callers can thus tell "no dictionary" from "nothing in it".
TEST(SanitizeTest, NoneAndNonDictionaries) {
  EXPECT_EQ(sanitize_dictionary(std::optional<Value::Dictionary>()), std::nullopt);
  EXPECT_EQ(sanitize_dictionary(Value(nullptr)), std::nullopt);
  EXPECT_EQ(sanitize_dictionary(Value("text")), std::nullopt);
  EXPECT_EQ(sanitize_dictionary(Value::dictionary()), Value::Dictionary());
}

// The reserved prefix matters only in dictionary keys. A text element that starts with it stays,
// and a null becomes "<null>", so five elements go in and five come out at the same positions. The
// number 3 stays a number.
TEST(SanitizeTest, ArraysKeepEveryElementAndDropOnlyReservedKeys) {
  const Value::Array input = {
      Value(Value::array({kDate, kDate})),
      Value::dictionary({{"__rurere", 1}, {"keep", kDate}}),
      "__rurere text stays",
      Value(nullptr),
      Value(3),
  };
  const auto out = RurereArray::sanitizeArray(input);
  const Value::Array expected = {
      Value::array({kDateText, kDateText}),
      Value::dictionary({{"keep", kDateText}}),
      "__rurere text stays",
      "<null>",
      Value(3),
  };
  EXPECT_EQ(out, expected) << Value(out).description();
  EXPECT_TRUE(RurereArray::sanitizeArray({}).empty());
}

// False reads as 0 and a large number has no grouping marks. These forms matter because non-text
// keys are turned into text as well, and a key must not change with the machine's settings.
TEST(SanitizeTest, DescriptionsAreLocaleFree) {
  EXPECT_EQ(description_of(Value(nullptr)), "<null>");
  EXPECT_EQ(description_of(Value(false)), "0");
  EXPECT_EQ(description_of(Value(1234567)), "1234567");
  EXPECT_EQ(description_of(Value(0.1)), "0.1");
  EXPECT_EQ(description_of(Value(kDate)), kDateText);
}

TEST(DictionaryMergeTest, DictionariesMergeOtherValuesReplace) {
  Value::Dictionary destination;
  // Both sides have "k", and within it both have "deep", so the merge has to go down two levels.
  // At each level the entries of both sides survive: x joins y, and b joins a.
  destination.set("k", Value::dictionary({{"y", 2}, {"deep", Value::dictionary({{"a", 1}})}}));
  destination.set("b", 3);

  Value::Dictionary source;
  source.set("k", Value::dictionary({{"x", 1}, {"deep", Value::dictionary({{"b", 2}})}}));
  RurereDictionary::mergeEntriesFromDictionary(source, destination);
  EXPECT_EQ(destination.find("k")->find("x")->intValue(), 1);
  EXPECT_EQ(destination.find("k")->find("y")->intValue(), 2);
  EXPECT_EQ(*destination.find("k")->find("deep"), Value::dictionary({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(destination.find("b")->intValue(), 3);

  // Here the kinds differ. A number replaces the whole dictionary under "k", a dictionary replaces
  // the number under "b", and a new key is simply added.
  Value::Dictionary scalar;
  scalar.set("k", 1);
  scalar.set("b", Value::dictionary({{"z", 0}}));
  scalar.set("new", "n");
  RurereDictionary::mergeEntriesFromDictionary(scalar, destination);
  EXPECT_EQ(*destination.find("k"), Value(1));
  EXPECT_EQ(*destination.find("b"), Value::dictionary({{"z", 0}}));
  EXPECT_EQ(*destination.find("new"), Value("n"));
}

TEST(DictionaryMergeTest, SourceDictionaryIsNotShared) {
  Value::Dictionary destination;
  destination.set("k", Value::dictionary({{"y", 2}}));
  const Value::Dictionary original = destination;
  Value::Dictionary copy = destination;
  RurereDictionary::mergeEntriesFromDictionary(
      Value::Dictionary{{"k", Value::dictionary({{"x", 1}})}}, copy);
  EXPECT_EQ(destination, original);
}

// Null and an empty optional store nothing, so "none" and "absent" are missing from the result and
// not false. Zero gives false and any of the nonzero values gives true; 0.25 is included because
// cutting it to an integer first would make it 0.
TEST(DictionaryBoolTest, StoresBooleansFromTruthValues) {
  Value::Dictionary d;
  RurereDictionary::setBoolValue(Value(nullptr), "none", d);
  RurereDictionary::setBoolValue(Value(0), "zero", d);
  RurereDictionary::setBoolValue(Value(7), "seven", d);
  RurereDictionary::setBoolValue(Value(0.25), "quarter", d);
  RurereDictionary::setBoolValue(Value(true), "yes", d);
  RurereDictionary::setBoolValue(std::optional<bool>(false), "no", d);
  RurereDictionary::setBoolValue(std::optional<bool>(), "absent", d);
  EXPECT_EQ(
      d, (Value::Dictionary{
             {"zero", false}, {"seven", true}, {"quarter", true}, {"yes", true}, {"no", false}}));
  // Looks at the kind of the stored value: the 7 must have become a real boolean and not stay a
  // number.
  EXPECT_TRUE(d.find("seven")->isBool());
}

}  // namespace
}  // namespace rurere
