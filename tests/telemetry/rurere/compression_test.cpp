// gzip through zlib, checked with the gunzip program; CRC-32 against known
// vectors; NUL-terminated copies.
#include "telemetry/rurere/core/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace rurere {
namespace {

// Results are judged by something other than the code under test: compressed data is unpacked by a
// separate gunzip process and compared with the input, and checksums are compared with fixed
// values and with zlib's own function. Inputs are passed as spans that copy nothing, so the text
// behind a span has to live until the call returns. The remaining cases settle how empty, absent
// and invalid input is told apart.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the data to the program's standard input and returns what it prints. A missing program or
// a failed exit throws, which GoogleTest reports as a failure, so a round trip cannot pass without
// having been checked.
std::string gunzip(const RurereData& data) {
  const auto program = pexamo::test::findProgram("gunzip");
  if (!program) throw std::runtime_error("gunzip is missing");
  const auto result = pexamo::test::runCommand(
      {program->string(), "-c"},
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (result.exitCode != 0) throw std::runtime_error("gunzip failed: " + result.stderrText);
  return result.stdoutText;
}

TEST(GzipTest, RoundTripsThroughGunzip) {
  struct Case {
    const char* name;
    std::string input;
    int level;
  };
  // Level -1 selects zlib's default, 0 stores without compressing, and 1 to 9 trade speed for
  // size.
  const Case cases[] = {
      {"one byte", "x", -1},
      {"text", "{\"event_id\":\"e621e1f8c36c495a93fc0c247a3e6e5f\"}\n", -1},
      {"repetitive", std::string(200000, 'a'), 9},
      // Incompressible input needs more than the input's own size.
      {"random", pexamo::test::deterministicBytes(300000, 7), -1},
      {"random, no compression", pexamo::test::deterministicBytes(70000, 3), 0},
      {"binary zeros", std::string(1000, '\0'), 1},
  };
  for (const auto& c : cases) {
    std::optional<platform::Error> error;
    const auto gz = gzipped_data(bytesOf(c.input), c.level, &error);
    ASSERT_TRUE(gz.has_value()) << c.name;
    EXPECT_FALSE(error.has_value()) << c.name;
    // A gzip stream has a 10-byte header and an 8-byte trailer, so 18 is the least possible size;
    // the check is fatal because the header bytes are indexed next.
    ASSERT_GE(gz->size(), 18u) << c.name;
    EXPECT_EQ((*gz)[0], 0x1F) << c.name;
    EXPECT_EQ((*gz)[1], 0x8B) << c.name;
    EXPECT_EQ((*gz)[2], 8) << c.name;  // deflate
    EXPECT_EQ(gunzip(*gz), c.input) << c.name;
  }
}

// Nothing in gives nothing out, not even a gzip header. The result still has a value, which is
// what separates it from a failure.
TEST(GzipTest, EmptyInputGivesEmptyOutputWithoutError) {
  std::optional<platform::Error> error;
  const auto gz = gzipped_data({}, -1, &error);
  ASSERT_TRUE(gz.has_value());
  EXPECT_TRUE(gz->empty());
  EXPECT_FALSE(error.has_value());
}

TEST(GzipTest, InvalidLevelFailsToStart) {
  // zlib accepts -1 to 9, so 10 and -2 lie just outside each end.
  for (const int level : {10, -2, 100}) {
    std::optional<platform::Error> error;
    EXPECT_FALSE(gzipped_data(bytesOf("data"), level, &error).has_value()) << level;
    ASSERT_TRUE(error.has_value()) << level;
    EXPECT_EQ(error->domain(), "RurereErrorDomain");
    EXPECT_EQ(error->code(), 103);
    EXPECT_EQ(error->localizedDescription(), "deflateInit2 error");
  }
  // Without an error out-parameter it still answers none.
  EXPECT_FALSE(gzipped_data(bytesOf("data"), 10).has_value());
}

TEST(GzipTest, HigherLevelsCompressRepetitiveDataHard) {
  const std::string input(100000, 'z');
  const auto gz = gzipped_data(bytesOf(input), -1);
  ASSERT_TRUE(gz.has_value());
  // 100000 equal bytes must shrink to less than a hundredth, which rules out data that was merely
  // stored.
  EXPECT_LT(gz->size(), 1000u);
}

TEST(Crc32Test, KnownVectors) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},          {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u}, {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {"a", 0xE8B7BE43u},         {"\xC3\xA9", 0x0E048D3Eu},  // "é" in UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_of_string(c.text), c.crc) << c.text;
    // zlib's own answer on the same bytes, to show no byte is skipped.
    EXPECT_EQ(crc32_of_string(c.text),
              static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.text.data()),
                                               static_cast<uInt>(c.text.size()))));
  }
}

// An absent value stays absent, while empty data becomes a single zero byte, so the two remain
// distinguishable.
TEST(NulTerminatedDataTest, AppendsOneZeroByte) {
  EXPECT_EQ(nul_terminated_data(std::nullopt), std::nullopt);
  EXPECT_EQ(nul_terminated_data(RurereData{}), (RurereData{0}));
  EXPECT_EQ(nul_terminated_data(RurereData{1, 2, 3}), (RurereData{1, 2, 3, 0}));
}

}  // namespace
}  // namespace rurere
