/*
 * Checks the conversion between the 16 bytes of a UUID and its text in both directions. Writing
 * gives upper case, reading takes either case, and text that departs from the 8-4-4-4-12 layout
 * gives nullopt.
 */
#include "platform/system/uuid_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using platform::system::parseUuidText;
using platform::system::UuidBytes;
using platform::system::uuidText;

constexpr UuidBytes kSample = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                               0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

TEST(UuidTextTest, WritesUpperCaseWithHyphensAndReadsItBack) {
  EXPECT_EQ(uuidText(kSample), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(uuidText(UuidBytes{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(parseUuidText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), kSample);
  EXPECT_EQ(parseUuidText("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), kSample);
  // Bytes with the high bit set would show a sign extension in the conversion.
  UuidBytes ff;
  ff.fill(0xFF);
  EXPECT_EQ(parseUuidText(uuidText(ff)), ff);
}

TEST(UuidTextTest, RejectsMalformedText) {
  // The last five rows have the right length of 36 characters, so a length check alone would let
  // them through.
  const std::string_view bad[] = {
      "",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // one digit short
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // one digit long
      "E621E1F8C36C-495A-93FC-0C247A3E6E5F0",   // hyphen missing
      "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",   // hyphen misplaced
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not a hex digit
      "E621E1F8_C36C_495A_93FC_0C247A3E6E5F",   // wrong separators
      "E621E1F8-C36C-495A-93FC-0C247A3E6E-F",   // hyphen in a digit pair
  };
  for (const auto text : bad) EXPECT_EQ(parseUuidText(text), std::nullopt) << text;
}

}  // namespace
