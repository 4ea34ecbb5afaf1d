// After close, nothing of the SDK runs or stays installed, and a later start
// works as the first did. A child process (where the test runner's own
// threads cannot confuse the count) starts the SDK with its recorder,
// app-hang tracking and profilers, closes it, and does so again; it reports
// its threads, the alternate stack of a thread started after close, and the
// terminate handler it set after start, then ends through std::terminate.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/built_file.h"
#include "tests/support/process.h"

namespace {

// "key rest-of-line" for every reported line (the first of each key wins).
std::map<std::string, std::string> reportedLines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    const auto space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // Keys that repeat by round carry the round.
    if (key == "started" || key == "closed" || key == "altstack" || key == "terminate") {
      const auto next = rest.find(' ');
      key += " " + rest.substr(0, next);
      rest = next == std::string::npos ? "" : rest.substr(next + 1);
    }
    lines.emplace(std::move(key), std::move(rest));
  }
  return lines;
}

TEST(SdkClose, LeavesNoThreadNoThreadStackAndTheHostsTerminateHandlerAndStartsAgain) {
  pexamo::test::CommandOptions options;
  // The sanitizer's own alternate stacks would hide the recorder's; its
  // leak check is not what this checks.
  options.environment["ASAN_OPTIONS"] = "detect_leaks=0:use_sigaltstack=0";
  options.timeout = std::chrono::seconds(120);
  // A port nothing listens on: sends fail at once.
  const pexamo::test::CommandResult result = pexamo::test::runCommand(
      {RURERE_CLOSE_LEAVES_NOTHING, "http://key@127.0.0.1:9/42"}, {}, options);
  const std::string output = result.stdoutText;
  ASSERT_TRUE(result.status().succeeded()) << result.status().describe() << "\n"
                                           << output << result.stderrText.substr(0, 4000);
  const auto lines = reportedLines(output);
  ASSERT_TRUE(lines.count("threads")) << output;
  const std::string before = lines.at("threads");
  // The recorder's two exception-handler threads and the app-hang watchdog
  // run while the SDK does, in the second round as in the first.
  EXPECT_NE(lines.at("started 1").find("RurereCrash_Exc,RurereCrash_Exc"), std::string::npos)
      << output;
  EXPECT_NE(lines.at("started 1").find("do.vododi.app-h"), std::string::npos) << output;
  EXPECT_EQ(lines.at("started 2"), lines.at("started 1")) << output;
  for (const char* round : {"1", "2"}) {
    SCOPED_TRACE(std::string("round ") + round + "\n" + output);
    const std::string key = round;
    EXPECT_EQ(lines.at("closed " + key), before) << "threads left after close";
    EXPECT_EQ(lines.at("altstack " + key), "no") << "a thread started after close";
    EXPECT_EQ(lines.at("terminate " + key), "kept");
  }
  EXPECT_NE(output.find("host terminate"), std::string::npos) << output;
}

}  // namespace
