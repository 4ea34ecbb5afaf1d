// The allocation-free JSON encoder, decoder and embedding functions.
#include "telemetry/rurere_crash/recording/tools/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

// Returning 0 tells the encoder to carry on. The data comes with a length and is appended by it,
// without relying on a terminating zero.
int appendTo(const char* data, int length, void* userData) {
  static_cast<std::string*>(userData)->append(data, static_cast<std::size_t>(length));
  return 0;
}

// Stands in for a sink that cannot write, so that a test can see whether its code reaches the
// caller of the encoder.
int refuse(const char*, int, void*) {
  return RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
}

// The context is given the address of text as its user data. An instance should therefore stay
// where it was built: the context of a copy would still append to the text of the original.
struct Encoded {
  std::string text;
  RurereCrashJSONEncodeContext context;
  explicit Encoded(bool pretty = false) { json_begin_encode(&context, pretty, appendTo, &text); }
};

// Records every decode callback as one line of text.
struct Recorder {
  std::vector<std::string> events;
  // The cast is unchecked, so a decode using these callbacks must pass a Recorder as its user
  // data.
  static Recorder& of(void* userData) { return *static_cast<Recorder*>(userData); }
  // Elements of arrays and the top-level element come without a name. Building a std::string from
  // a null pointer is undefined, so they are shown as "-".
  static std::string nameText(const char* name) { return name == nullptr ? "-" : name; }
};

// The entries are matched to the callback fields by position, so their order must follow the
// declaration of the struct. The lambdas capture nothing, which lets them convert to plain
// function pointers; their state travels through the last argument.
const RurereCrashJSONDecodeCallbacks kRecorderCallbacks = {
    [](const char* name, bool value, void* u) {
      Recorder::of(u).events.push_back("bool " + Recorder::nameText(name) +
                                       (value ? " true" : " false"));
      return 0;
    },
    [](const char* name, double value, void* u) {
      // The nlohmann dump gives the shortest text that reads back to the same double, and keeps
      // ".0" on whole numbers, so 1.5e3 is recorded as 1500.0. An infinity is recorded as null.
      Recorder::of(u).events.push_back("float " + Recorder::nameText(name) + " " +
                                       nlohmann::json(value).dump());
      return 0;
    },
    [](const char* name, std::int64_t value, void* u) {
      Recorder::of(u).events.push_back("int " + Recorder::nameText(name) + " " +
                                       std::to_string(value));
      return 0;
    },
    [](const char* name, std::uint64_t value, void* u) {
      Recorder::of(u).events.push_back("uint " + Recorder::nameText(name) + " " +
                                       std::to_string(value));
      return 0;
    },
    [](const char* name, void* u) {
      Recorder::of(u).events.push_back("null " + Recorder::nameText(name));
      return 0;
    },
    [](const char* name, const char* value, void* u) {
      Recorder::of(u).events.push_back("string " + Recorder::nameText(name) + " " + value);
      return 0;
    },
    [](const char* name, void* u) {
      Recorder::of(u).events.push_back("object " + Recorder::nameText(name));
      return 0;
    },
    [](const char* name, void* u) {
      Recorder::of(u).events.push_back("array " + Recorder::nameText(name));
      return 0;
    },
    [](void* u) {
      Recorder::of(u).events.push_back("end");
      return 0;
    },
    [](void* u) {
      Recorder::of(u).events.push_back("done");
      return 0;
    },
};

// A failed decode still carries the events seen before it stopped, so tests can check how far it
// got.
struct Decoded {
  int status;
  int errorOffset;
  std::vector<std::string> events;
};

Decoded decode(const std::string& text, int bufferLength = 1000) {
  std::vector<char> buffer(static_cast<std::size_t>(bufferLength));
  Recorder recorder;
  // A real offset is not negative, so -1 left in place shows that the decoder did not write one.
  int offset = -1;
  const int status = json_decode(text.data(), static_cast<int>(text.size()), buffer.data(),
                                 bufferLength, &kRecorderCallbacks, &recorder, &offset);
  return {status, offset, recorder.events};
}

// Both containers are left open on purpose: json_end_encode has to close them. An empty array
// stays on one line as [] even in pretty mode.
TEST(JSONEncodeTest, PrettyPrintsObjectsWithFourSpaces) {
  Encoded out(true);
  ASSERT_EQ(json_begin_object(&out.context, nullptr), 0);
  ASSERT_EQ(json_add_integer(&out.context, "a", 1), 0);
  ASSERT_EQ(json_begin_array(&out.context, "b"), 0);
  ASSERT_EQ(json_end_encode(&out.context), 0);
  EXPECT_EQ(out.text, "{\n    \"a\": 1,\n    \"b\": []\n}");
}

TEST(JSONEncodeTest, WritesEveryElementKind) {
  Encoded out;
  // The top-level element has no place for a name, so the one given here must not show up in the
  // output.
  json_begin_object(&out.context, "ignored at the top");
  json_add_boolean(&out.context, "t", true);
  json_add_boolean(&out.context, "f", false);
  // The two integer limits need separate functions: UINT64_MAX does not fit the signed one, and
  // INT64_MIN cannot be negated without overflow.
  json_add_integer(&out.context, "min", INT64_MIN);
  json_add_unsigned_integer(&out.context, "max", UINT64_MAX);
  json_add_floating_point(&out.context, "half", 0.5);
  json_add_floating_point(&out.context, "big", 1e300);
  // JSON has no notation for NaN or infinity, so both are written as null to keep the output
  // parseable.
  json_add_floating_point(&out.context, "nan", std::nan(""));
  json_add_floating_point(&out.context, "inf", HUGE_VAL);
  json_add_null(&out.context, "n");
  // A length of -1 means the string runs to its terminating zero. The quote, the backslash and the
  // control characters are escaped, while the slash is left alone.
  json_add_string(&out.context, "s", "a\"b\\c/d\b\f\n\r\t", -1);
  // An explicit length wins over the terminating zero, so 3 of the 6 characters are written.
  json_add_string(&out.context, "cut", "abcdef", 3);
  // A null pointer gives a JSON null and not an empty string.
  json_add_string(&out.context, "none", nullptr, 0);
  json_add_string(&out.context, "utf8", "\xC3\xA9t\xC3\xA9", -1);
  json_add_data_element(&out.context, "data", "\x01\xAB\xFF", 3);
  // Appended pieces join into one quoted string, and escaping still applies to them: the quote
  // that opens the second piece comes out as \".
  json_begin_string_element(&out.context, "pieces");
  json_append_string_element(&out.context, "ab", 2);
  json_append_string_element(&out.context, "\"c", 2);
  json_end_string_element(&out.context);
  // Data pieces are joined in the same way, two hex digits per byte, so 0x10 and 0x20 give 1020.
  json_begin_data_element(&out.context, "datapieces");
  json_append_data_element(&out.context, "\x10", 1);
  json_append_data_element(&out.context, "\x20", 1);
  json_end_data_element(&out.context);
  json_begin_array(&out.context, "list");
  // A name is allowed inside an array but dropped, which lets a caller use the same call for both
  // kinds of container.
  json_add_integer(&out.context, "names are dropped in arrays", 1);
  json_add_integer(&out.context, nullptr, 2);
  // This closes the list and then the object, neither of which was ended by hand.
  ASSERT_EQ(json_end_encode(&out.context), 0);
  EXPECT_EQ(out.text,
            "{\"t\":true,\"f\":false,\"min\":-9223372036854775808,\"max\":18446744073709551615,"
            "\"half\":0.5,\"big\":1e+300,\"nan\":null,\"inf\":null,\"n\":null,"
            "\"s\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\",\"cut\":\"abc\",\"none\":null,"
            "\"utf8\":\"\xC3\xA9t\xC3\xA9\",\"data\":\"01ABFF\",\"pieces\":\"ab\\\"c\","
            "\"datapieces\":\"1020\",\"list\":[1,2]}");
  EXPECT_TRUE(nlohmann::json::accept(out.text)) << out.text;
}

TEST(JSONEncodeTest, ReportsErrors) {
  {
    // A vertical tab has no short escape: the string fails but stays quoted.
    Encoded out;
    json_begin_array(&out.context, nullptr);
    EXPECT_EQ(json_add_string(&out.context, nullptr, "a\vb", -1),
              RurereCrashJSON_ERROR_INVALID_CHARACTER);
    EXPECT_STREQ(json_error_string(RurereCrashJSON_ERROR_INVALID_CHARACTER), "Invalid character");
    // Even the valid a before the tab is missing, and the closing quote is written in spite of the
    // error. The array is still open at this point.
    EXPECT_EQ(out.text, "[\"\"");
  }
  {
    Encoded out;
    json_begin_object(&out.context, nullptr);
    // Inside an object a member needs a name, so null is an error here, though it is fine in an
    // array.
    EXPECT_EQ(json_add_integer(&out.context, nullptr, 1), RurereCrashJSON_ERROR_INVALID_DATA);
  }
  {
    // The context is set up directly because Encoded is tied to appendTo. The null user data is
    // fine, as refuse ignores it.
    RurereCrashJSONEncodeContext context;
    json_begin_encode(&context, false, refuse, nullptr);
    EXPECT_EQ(json_add_null(&context, nullptr), RurereCrashJSON_ERROR_CANNOT_ADD_DATA);
  }
  {
    Encoded out;
    // Fills the nesting up to its limit, so that the next container is the first one too many.
    for (int i = 0; i < RURERECRASH_JSON_MAX_CONTAINER_DEPTH; ++i) {
      ASSERT_EQ(json_begin_array(&out.context, nullptr), 0);
    }
    // The refused object must not leave a brace behind, or closing the open arrays would no longer
    // give valid JSON.
    EXPECT_EQ(json_begin_object(&out.context, nullptr), RurereCrashJSON_ERROR_DATA_TOO_LONG);
    EXPECT_EQ(json_end_encode(&out.context), 0);
    EXPECT_TRUE(nlohmann::json::accept(out.text)) << out.text;
  }
  EXPECT_STREQ(json_error_string(42), "(unknown error)");
  Encoded out;
  EXPECT_EQ(json_end_container(&out.context), 0) << "closing at the top level does nothing";
  EXPECT_EQ(out.text, "");
}

// For a failing input, events lists what was reported before the error, so a case pins down both
// the code and the point of the stop.
struct DecodeCase {
  const char* input;
  int status;
  std::vector<std::string> events;
};

TEST(JSONDecodeTest, DecodesElementsAndReportsErrors) {
  // A number at the very end is incomplete, since more digits could follow; hence 123 and [1
  // report no integer. Integers go to the signed callback first, then to the unsigned one, and
  // beyond both to the floating-point one: 18446744073709551616 is 2^64 and arrives as a double.
  // Commas are treated loosely, as in [1 2,], but a missing colon is an error. Decoding ends with
  // the top-level element, so text after it is ignored.
  const std::vector<DecodeCase> cases = {
      {"123", RurereCrashJSON_ERROR_INCOMPLETE, {}},
      {"[123]", 0, {"array -", "int - 123", "end", "done"}},
      {"[18446744073709551615]", 0, {"array -", "uint - 18446744073709551615", "end", "done"}},
      {"[-9223372036854775808]", 0, {"array -", "int - -9223372036854775808", "end", "done"}},
      {"[9223372036854775807]", 0, {"array -", "int - 9223372036854775807", "end", "done"}},
      {"[1.5e3,-0.25]", 0, {"array -", "float - 1500.0", "float - -0.25", "end", "done"}},
      {"[18446744073709551616]", 0, {"array -", "float - 1.8446744073709552e+19", "end", "done"}},
      {"[-9223372036854775809]", 0, {"array -", "float - -9.223372036854776e+18", "end", "done"}},
      {"[1e999]", 0, {"array -", "float - null", "end", "done"}},
      {"[1 2,]", 0, {"array -", "int - 1", "int - 2", "end", "done"}},
      {"{\"a\" 1}", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"object -"}},
      {"{\"a\":true,\"b\":false,\"c\":null,\"d\":\"x\"}",
       0,
       {"object -", "bool a true", "bool b false", "null c", "string d x", "end", "done"}},
      {" {\"o\":{\"p\":[[]]}} ",
       0,
       {"object -", "object o", "array p", "array -", "end", "end", "end", "end", "done"}},
      {"[\"\\ud83d\\ude00\"]", 0, {"array -", "string - \xF0\x9F\x98\x80", "end", "done"}},
      {"[\"\\u00e9\\u20AC\\/\\b\"]",
       0,
       {"array -", "string - \xC3\xA9\xE2\x82\xAC/\b", "end", "done"}},
      {"[\"\\ude00\"]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[\"\\ud83dxxxxxx\"]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[\"\\ud83d\"", RurereCrashJSON_ERROR_INCOMPLETE, {"array -"}},
      {"[\"\\u12g4\"]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[\"\\q\"]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[\"abc", RurereCrashJSON_ERROR_INCOMPLETE, {"array -"}},
      {"[tru", RurereCrashJSON_ERROR_INCOMPLETE, {"array -"}},
      {"[trux]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[nul]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[-x]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"[1", RurereCrashJSON_ERROR_INCOMPLETE, {"array -"}},
      {"[1,", RurereCrashJSON_ERROR_INCOMPLETE, {"array -", "int - 1"}},
      {"[,1]", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"array -"}},
      {"{1:2}", RurereCrashJSON_ERROR_INVALID_CHARACTER, {"object -"}},
      {"", RurereCrashJSON_ERROR_INCOMPLETE, {}},
      {"   ", RurereCrashJSON_ERROR_INCOMPLETE, {}},
      {"}", RurereCrashJSON_ERROR_INVALID_CHARACTER, {}},
      {"true", 0, {"bool - true", "done"}},
      {"[] trailing", 0, {"array -", "end", "done"}},
  };
  for (const auto& c : cases) {
    const Decoded result = decode(c.input);
    EXPECT_EQ(result.status, c.status) << c.input;
    EXPECT_EQ(result.events, c.events) << c.input;
  }
}

TEST(JSONDecodeTest, ErrorOffsetPointsWhereDecodingStopped) {
  // Offsets count from zero: the x in the first text is character 4. In the second, the space
  // after the name is skipped and the 1 found in place of a colon is character 5.
  EXPECT_EQ(decode("[1, x]").errorOffset, 4);
  EXPECT_EQ(decode("{\"a\" 1}").errorOffset, 5);
  EXPECT_EQ(decode("[1]").errorOffset, -1) << "untouched on success";
}

TEST(JSONDecodeTest, LongNamesAndStringsDoNotFitTheirQuarters) {
  // 40 bytes: names get 10 (9 characters and the zero), values 30.
  EXPECT_EQ(decode("{\"123456789\":1}", 40).status, 0);
  // Ten characters and the terminating zero need 11 bytes, one more than the name area has.
  EXPECT_EQ(decode("{\"1234567890\":1}", 40).status, RurereCrashJSON_ERROR_DATA_TOO_LONG);
  // 29 characters and the zero fill the 30 bytes exactly; one more character no longer fits.
  EXPECT_EQ(decode("[\"" + std::string(29, 'x') + "\"]", 40).status, 0);
  EXPECT_EQ(decode("[\"" + std::string(30, 'x') + "\"]", 40).status,
            RurereCrashJSON_ERROR_DATA_TOO_LONG);
  // Numbers with a fraction are limited by the buffer too: this one is 42 characters long.
  EXPECT_EQ(decode("[1." + std::string(40, '5') + "]", 40).status,
            RurereCrashJSON_ERROR_DATA_TOO_LONG);
}

TEST(JSONDecodeTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  const std::string deep(100000, '[');
  // The text is also incomplete, but the depth limit has to be hit first, long before the 100000
  // brackets are read.
  EXPECT_EQ(decode(deep).status, RurereCrashJSON_ERROR_DATA_TOO_LONG);
  // Nesting exactly as deep as the limit must still pass, which guards against an error by one in
  // the check.
  const std::string ok = std::string(RURERECRASH_JSON_MAX_CONTAINER_DEPTH, '[') +
                         std::string(RURERECRASH_JSON_MAX_CONTAINER_DEPTH, ']');
  EXPECT_EQ(decode(ok).status, 0);
}

TEST(JSONDecodeTest, AFailingCallbackStopsTheDecodeWithItsCode) {
  // Works on a copy, so the table shared by the other tests stays unchanged.
  RurereCrashJSONDecodeCallbacks callbacks = kRecorderCallbacks;
  callbacks.onIntegerElement = [](const char*, std::int64_t, void*) { return 42; };
  Recorder recorder;
  char buffer[100];
  int offset = -1;
  const std::string text = "[1,2]";
  EXPECT_EQ(json_decode(text.data(), static_cast<int>(text.size()), buffer, sizeof buffer,
                        &callbacks, &recorder, &offset),
            42);
  // The replaced callback records nothing, and the missing "end" shows that no further callback
  // ran after the failure.
  EXPECT_EQ(recorder.events, std::vector<std::string>{"array -"});
  // Starting again from the full table restores the integer callback, so the decode gets as far as
  // the final one.
  callbacks = kRecorderCallbacks;
  callbacks.onEndData = [](void*) { return 7; };
  offset = -1;
  EXPECT_EQ(json_decode(text.data(), static_cast<int>(text.size()), buffer, sizeof buffer,
                        &callbacks, &recorder, &offset),
            7);
  // The text has five characters. The last callback runs after the closing bracket is consumed, so
  // its failure is reported at the end of the text.
  EXPECT_EQ(offset, 5);
}

TEST(JSONEmbedTest, EmbedsATextAsANamedElement) {
  Encoded out;
  json_begin_object(&out.context, nullptr);
  const std::string inner = R"({"x":[1,"two",null,true,2.5],"y":{}})";
  // The final true asks for the embedded object to be closed, so the member added next becomes a
  // sibling of inner.
  ASSERT_EQ(json_add_json_element(&out.context, "inner", inner.data(),
                                  static_cast<int>(inner.size()), true),
            0);
  json_add_integer(&out.context, "after", 3);
  json_end_encode(&out.context);
  EXPECT_EQ(nlohmann::json::parse(out.text),
            nlohmann::json::parse(R"({"inner":{"x":[1,"two",null,true,2.5],"y":{}},"after":3})"));
}

TEST(JSONEmbedTest, LeavesTheEmbeddedObjectOpenForTheCaller) {
  Encoded out;
  json_begin_object(&out.context, nullptr);
  const std::string inner = R"({"a":1})";
  ASSERT_EQ(json_add_json_element(&out.context, "report", inner.data(),
                                  static_cast<int>(inner.size()), false),
            0);
  // Two levels are open, the outer object and report, because the final argument was false.
  EXPECT_EQ(out.context.containerLevel, 2);
  // This lands inside report, after a, and gets its comma as if a had been written by a direct
  // call. Ending the encode then closes both levels.
  json_add_integer(&out.context, "added", 2);
  json_end_encode(&out.context);
  EXPECT_EQ(out.text, R"({"report":{"a":1,"added":2}})");
}

TEST(JSONEmbedTest, ATruncatedSourceStillLeavesWellFormedOutput) {
  Encoded out;
  json_begin_object(&out.context, nullptr);
  // The text stops with three containers open: the outer object, the array and the object holding
  // b. The string "c" is complete and is therefore kept.
  const std::string truncated = R"({"a":[1,2,{"b":"c")";
  EXPECT_EQ(json_add_json_element(&out.context, "cut", truncated.data(),
                                  static_cast<int>(truncated.size()), true),
            RurereCrashJSON_ERROR_INCOMPLETE);
  // The levels opened by the embedded text are closed again even on error, leaving just the
  // caller's object open. Without that, later members would land inside the broken element.
  EXPECT_EQ(out.context.containerLevel, 1);
  json_end_encode(&out.context);
  EXPECT_EQ(nlohmann::json::parse(out.text),
            nlohmann::json::parse(R"({"cut":{"a":[1,2,{"b":"c"}]}})"));
}

TEST(JSONEmbedTest, EmbedsAFileLargerThanItsReadWindow) {
  TempDir dir;
  nlohmann::json document = {{"list", nlohmann::json::array()}, {"name", "file"}};
  // The text members alone come to 289000 characters. Their lengths run from 0 to 299, so the
  // edges of the read window fall at varying places within the elements.
  for (int i = 0; i < 2000; ++i) {
    // Both inner pairs start with a string, so nlohmann reads the braces as an object with two
    // members and not as nested arrays.
    document["list"].push_back(
        {{"index", i}, {"text", std::string(static_cast<std::size_t>(i % 300), 'q')}});
  }
  const std::string path = dir.path() + "/doc.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path) << document.dump(2);
  Encoded out;
  json_begin_object(&out.context, nullptr);
  ASSERT_EQ(json_add_json_from_file(&out.context, "doc", path.c_str(), true), 0);
  json_end_encode(&out.context);
  EXPECT_EQ(nlohmann::json::parse(out.text)["doc"], document);
}

TEST(JSONEmbedTest, AMissingFileFailsAndWritesNothing) {
  Encoded out;
  json_begin_object(&out.context, nullptr);
  // The exact code is left open; what matters is that it is not 0.
  EXPECT_NE(json_add_json_from_file(&out.context, "doc", "/nonexistent/dir/file.json", true), 0);
  json_end_encode(&out.context);
  // An empty object shows that the failure came before the name doc was written. A name without a
  // value would have spoiled the whole output.
  EXPECT_EQ(out.text, "{}");
}

}  // namespace
