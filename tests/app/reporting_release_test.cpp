// What the app's reports are filed under: the reporting SDK, started as the
// app starts it, sends to the reporting endpoint stand-in (a real HTTP
// server on loopback) envelopes whose release is the app's identifier, its
// version and its build. The SDK runs in a child program, so that its crash
// recorder never takes over the test runner's signals.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pexamo/deployment.h"
#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The app's identifier is the name of its desktop entry, the one file under
// app/desktop that ends in ".desktop", without that ending.
std::string desktopEntryName() {
  std::vector<std::string> names;
  for (const auto& entry :
       fs::directory_iterator(fs::path(pexamo::test::sourceDir()) / "app/desktop")) {
    if (entry.path().extension() == ".desktop") names.push_back(entry.path().stem().string());
  }
  return names.size() == 1 ? names.front() : std::string();
}

// Every value under a "release" key, at any depth.
void collectReleases(const json& value, std::vector<std::string>& releases) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "release" && member.is_string()) releases.push_back(member.get<std::string>());
      collectReleases(member, releases);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) collectReleases(member, releases);
  }
}

// An envelope's lines: its header, then each item's header and payload.
std::vector<json> envelopeLines(const std::string& body) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) lines.push_back(json::parse(body.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return lines;
}

TEST(ReportingRelease, TheAppsReportsCarryItsIdentifierVersionAndBuild) {
  const std::string identifier = desktopEntryName();
  ASSERT_NE(identifier, "");
  const std::string version(pexamo::deployment::kVersion);
  const std::string expected = identifier + "@" + version + "+" + version;

  const rurere::testing::ReportingEndpoint endpoint;
  const pexamo::test::TempDir home("reporting-release");
  pexamo::test::CommandOptions options;
  options.environment["XDG_CACHE_HOME"] = (home / "cache").string();
  options.environment["XDG_DATA_HOME"] = (home / "data").string();
  const auto result =
      pexamo::test::runCommand({PEXAMO_REPORTING_RELEASE_CHILD, endpoint.dsn()}, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return endpoint.receivedCount() >= 1; },
                                      std::chrono::seconds(20)));

  int events = 0;
  for (int n = 1; n <= endpoint.receivedCount(); ++n) {
    SCOPED_TRACE("envelope " + std::to_string(n));
    const std::string body = rurere::testing::ReportingEndpoint::body(*endpoint.received(n));
    // No part of an envelope stands in for a missing identifier.
    const std::size_t null = body.find("(null)");
    EXPECT_EQ(null, std::string::npos) << body.substr(null < 80 ? 0 : null - 80, 160);
    const std::vector<json> lines = envelopeLines(body);
    for (std::size_t line = 1; line + 1 < lines.size(); line += 2) {
      const json& payload = lines[line + 1];
      if (lines[line].value("type", "") != "event") continue;
      ++events;
      EXPECT_EQ(payload.value("release", ""), expected);
    }
    std::vector<std::string> releases;
    for (const json& line : lines) collectReleases(line, releases);
    for (const std::string& release : releases) EXPECT_EQ(release, expected);
  }
  EXPECT_EQ(events, 1);
}

}  // namespace
