/*
 * Checks that the hardware identifier is a stable UUID made from a machine id file by a keyed
 * hash. The cases write id files of their own and pass their paths. One compares the result with
 * an HMAC computed by the openssl program, which has to be installed, and the last uses the id of
 * the machine running the tests.
 */
#include "platform/system/platform_uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "pexamo/deployment.h"
#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";

bool isUuidText(const std::string& text) {
  // Static, so the costly regex is built once.
  static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  return std::regex_match(text, pattern);
}

std::string withoutDashes(std::string text) {
  std::erase(text, '-');
  return text;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PlatformUuid, IsAStableUuidThatDoesNotRevealTheMachineId) {
  TempDir dir;
  writeFile(dir / "machine-id", std::string(kMachineId) + "\n");
  const auto uuid = platformUuid(dir / "machine-id");
  ASSERT_TRUE(isUuidText(uuid)) << uuid;
  EXPECT_EQ(platformUuid(dir / "machine-id"), uuid);

  const auto hex = withoutDashes(uuid);
  const auto rawId = upper(kMachineId);
  EXPECT_NE(hex, rawId);
  // Neither text may contain the first eight digits of the other, which catches an id passed on in
  // part.
  EXPECT_EQ(rawId.find(hex.substr(0, 8)), std::string::npos);
  EXPECT_EQ(hex.find(rawId.substr(0, 8)), std::string::npos);

  // The same id written differently is the same machine.
  writeFile(dir / "upper", upper(kMachineId));
  // This file also lacks the newline of the first one, so neither letter case nor the line end may
  // reach the hash.
  EXPECT_EQ(platformUuid(dir / "upper"), uuid);
}

TEST(PlatformUuid, IsTheKeyedHmacOfTheMachineId) {
  // Checked against the openssl command, an implementation of its own.
  TempDir dir;
  // Written without a newline, because openssl hashes the bytes of the file as they are.
  writeFile(dir / "id", kMachineId);
  const auto output =
      runProgram({"openssl", "dgst", "-sha256", "-hmac",
                  std::string(pexamo::deployment::kHardwareUuidKey), (dir / "id").string()});
  ASSERT_TRUE(output);
  // The digest follows the last space of the output; taking 64 characters leaves out the newline
  // after it.
  const auto digest = upper(output->substr(output->rfind(' ') + 1, 64));
  ASSERT_EQ(digest.size(), 64u) << *output;

  const auto uuid = platformUuidFromMachineId(kMachineId, pexamo::deployment::kHardwareUuidKey);
  // The identifier is the first half of the digest, 32 of 64 digits, with no version or variant
  // bits written over it.
  EXPECT_EQ(withoutDashes(uuid), digest.substr(0, 32));
  EXPECT_EQ(uuid.substr(8, 1), "-");

  // Another application's key gives an unrelated identifier.
  const auto other = platformUuidFromMachineId(kMachineId, "another-application");
  EXPECT_TRUE(isUuidText(other));
  EXPECT_NE(other, uuid);
}

TEST(PlatformUuid, IsEmptyWithoutAMachineId) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "uninitialized", "uninitialized\n");
  writeFile(dir / "short", "3d1219c7c4c5404a\n");
  writeFile(dir / "nonhex", "zz1219c7c4c5404aaa1f6d2a48adfda4\n");
  for (const char* name : {"missing", "empty", "uninitialized", "short", "nonhex"}) {
    EXPECT_EQ(platformUuid(dir / name), "") << name;
  }
  // Linux opens a directory for reading but fails the read itself, a path of its own to the empty
  // result.
  EXPECT_EQ(platformUuid(dir.path()), "");
}

TEST(PlatformUuid, OfThisMachine) {
  const auto uuid = platformUuid();
  if (uuid.empty()) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_TRUE(isUuidText(uuid)) << uuid;
  EXPECT_EQ(platformUuid(), uuid);
}

}  // namespace
}  // namespace platform::system
