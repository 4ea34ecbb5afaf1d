/*
 * Checks the parsing of kernel releases and os-release text, and the system description built from
 * both. The parsers get literal input. The description takes its kernel fields from the running
 * system, so they are compared with what uname reports, while its distribution fields come from
 * files written to a temporary directory. A last test describes the real machine and can check
 * only that the fields are filled and agree with each other.
 */
#include "platform/system/os_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(OperatingSystemVersion, ParsesTheLeadingNumbersOfARelease) {
  struct Case {
    const char* release;
    OperatingSystemVersion version;
  };
  // Up to three numbers are read from the start, and reading stops at the first part that is not a
  // number: 6..1 gives 6, 0, 0 and its last 1 is ignored. An oversized first number, as in
  // 99999999999.1, gives all zeros.
  const std::vector<Case> cases = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"5.15", {5, 15, 0}},
      {"6.18.44-fc-v1607", {6, 18, 44}},
      {"4", {4, 0, 0}},
      {"6.1.0.5", {6, 1, 0}},
      {"6.1-rc3", {6, 1, 0}},
      {"6..1", {6, 0, 0}},
      {"6.", {6, 0, 0}},
      {"", {0, 0, 0}},
      {"x6.1", {0, 0, 0}},
      {"99999999999.1", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseOperatingSystemVersion(c.release), c.version) << c.release;
  }
}

TEST(OperatingSystemVersion, FormatsWithThreeOrShortParts) {
  EXPECT_EQ((OperatingSystemVersion{14, 5, 0}).toString(), "14.5.0");
  // The short form leaves out a third number of zero; 14.2.1 below stays whole.
  EXPECT_EQ((OperatingSystemVersion{14, 5, 0}).toShortString(), "14.5");
  EXPECT_EQ((OperatingSystemVersion{14, 2, 1}).toString(), "14.2.1");
  EXPECT_EQ((OperatingSystemVersion{14, 2, 1}).toShortString(), "14.2.1");
}

TEST(OsRelease, ParsesQuotingAndComments) {
  const auto values = parseOsRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=12\n"
      "ESCAPED=\"a \\\"quoted\\\" \\$word\"\n"
      "not a line\n"
      "ID=debian\n");
  EXPECT_EQ(values.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(values.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(values.at("VERSION_ID"), "12");
  EXPECT_EQ(values.at("ESCAPED"), "a \"quoted\" $word");
  EXPECT_EQ(values.at("ID"), "debian");
  // Five of the seven lines are assignments. The size shows that the comment and the line without
  // an equals sign left no entry, which the lookups above cannot.
  EXPECT_EQ(values.size(), 5u);
}

TEST(OperatingSystemInfo, DescribesKernelAndDistribution) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  TempDir dir;
  writeFile(dir / "os-release",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
            "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
  const auto info = operatingSystemInfo(dir / "os-release");
  EXPECT_EQ(info.kernelName, "Linux");
  EXPECT_EQ(info.kernelRelease, names.release);
  EXPECT_EQ(info.kernelVersion, names.version);
  EXPECT_EQ(info.machine, names.machine);
  EXPECT_EQ(info.name(), "Debian GNU/Linux");
  EXPECT_EQ(info.distributionId, "debian");
  EXPECT_EQ(info.distributionVersion, "12");
  // PRETTY_NAME wins over NAME and VERSION; the file without it further down gets those two
  // joined, as in Arch rolling.
  EXPECT_EQ(info.versionText(),
            std::string("Debian GNU/Linux 12 (bookworm), kernel ") + names.release);
  EXPECT_GT(info.version.major, 0);
  EXPECT_EQ(info.version, parseOperatingSystemVersion(names.release));
  // Uses the short form because a release may have two numbers only: 5.15-x does not start with
  // 5.15.0.
  EXPECT_TRUE(std::string(names.release).starts_with(info.version.toShortString()));

  writeFile(dir / "no-pretty", "NAME=Arch\nVERSION=rolling\n");
  EXPECT_EQ(operatingSystemInfo(dir / "no-pretty").versionText(),
            std::string("Arch rolling, kernel ") + names.release);

  // This file is never written: the description then falls back to the kernel's name and release
  // instead of failing.
  const auto bare = operatingSystemInfo(dir / "missing");
  EXPECT_EQ(bare.name(), "Linux");
  EXPECT_EQ(bare.versionText(), std::string("Linux ") + names.release);
}

TEST(OperatingSystemInfo, OfThisSystemIsComplete) {
  const auto info = operatingSystemInfo();
  EXPECT_FALSE(info.name().empty());
  EXPECT_FALSE(info.kernelRelease.empty());
  EXPECT_FALSE(info.kernelVersion.empty());
  EXPECT_FALSE(info.machine.empty());
  EXPECT_NE(info.versionText().find(info.kernelRelease), std::string::npos);
  const auto text = info.version.toString();
  EXPECT_EQ(parseOperatingSystemVersion(text), info.version);
  EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 2);
}

}  // namespace
}  // namespace platform::system
