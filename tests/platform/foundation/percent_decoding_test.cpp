/*
 * Checks strict percent decoding against a table in which nullopt stands for rejected input, and
 * checks the hex digit lookup on its own. Rejection covers the whole input: "ok%20then%" gives
 * nullopt although its first escape is well formed.
 */
#include "platform/foundation/percent_decoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct DecodeCase {
  std::string_view input;
  std::optional<std::string> expected;
};

TEST(PercentDecodingTest, DecodesEscapesAndRejectsMalformedOnes) {
  // The "\0x" case gives its length of 2, since a string built from the literal alone would stop
  // at the NUL.
  const DecodeCase cases[] = {
      {"", std::string()},
      {"plain-text_~.", std::string("plain-text_~.")},
      {"a+b", std::string("a+b")},  // '+' is not a space here
      {"%41%62%7e%7E", std::string("Ab~~")},
      {"caf%C3%A9", std::string("caf\xC3\xA9")},
      {"%00x", std::string("\0x", 2)},
      {"%FF", std::string("\xFF")},   // raw bytes; encoding checks are the caller's
      {"%2541", std::string("%41")},  // decoded once, not twice
      {"%", std::nullopt},
      {"abc%4", std::nullopt},
      {"%4G", std::nullopt},
      {"%G4", std::nullopt},
      {"ok%20then%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::percentDecodeStrict(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(PercentDecodingTest, HexDigitValues) {
  EXPECT_EQ(platform::hexDigitValue('0'), 0);
  EXPECT_EQ(platform::hexDigitValue('9'), 9);
  EXPECT_EQ(platform::hexDigitValue('a'), 10);
  EXPECT_EQ(platform::hexDigitValue('F'), 15);
  // -1 marks a character that is no hex digit, so it can't be mistaken for the digit value 0.
  EXPECT_EQ(platform::hexDigitValue('g'), -1);
  EXPECT_EQ(platform::hexDigitValue('%'), -1);
  EXPECT_EQ(platform::hexDigitValue('\0'), -1);
}

}  // namespace
