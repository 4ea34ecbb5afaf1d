// How CTest counts the suite's tests: a small project registered with the
// suite's own helpers (ctest_outcomes/) is configured, built and run by CTest
// through the suite's guard, and each entry must be counted as its program
// ended: a test that failed as failed though it printed a skip line, one that
// skipped and then hung as failed, one that skipped as skipped, one that ran
// no test or left a process running as failed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

const std::string kProject =
    std::string(pexamo::test::sourceDir()) + "/tests/support/selftest/ctest_outcomes";

// What the suite's own entry sets would reach the small project's guards and
// tests: their limits and filters are their own.
const EnvironmentChanges kOwnRun = {{"PEXAMO_TEST_TIMEOUT", std::nullopt},
                                    {"PEXAMO_TEST_GUARD_PID", std::nullopt},
                                    {"PEXAMO_EXPECT_GUARD", std::nullopt},
                                    {"GTEST_FILTER", std::nullopt},
                                    {"CC", std::nullopt},
                                    {"CXX", std::nullopt}};

CommandResult configure(const std::filesystem::path& build, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"cmake",
                                "-S",
                                kProject,
                                "-B",
                                build.string(),
                                "-G",
                                "Ninja",
                                "-DCMAKE_BUILD_TYPE=Debug",
                                std::string("-DPEXAMO_TEST_GUARD=") + PEXAMO_TEST_GUARD,
                                std::string("-DPEXAMO_SOURCE_DIR=") + pexamo::test::sourceDir()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runCommand(argv, {}, {.environment = kOwnRun, .timeout = 120s});
}

// Each entry's result as CTest printed it ("Passed", "Skipped", "Failed"...).
// CTest's own timeout, which a guard on a loaded machine may not beat, is a
// failure as well.
std::map<std::string, std::string> resultsOf(const std::string& output) {
  std::map<std::string, std::string> results;
  static const std::regex line(
      R"(Test +#[0-9]+: (\S+) \.*[ *]*([A-Za-z][A-Za-z ]*?) +[0-9.]+ sec)");
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      results[match[1]] = match[2] == "Timeout" ? std::string("Failed") : match[2].str();
    }
  }
  return results;
}

TEST(TestGuard, CTestCountsEachTestAsItsProgramEnded) {
  for (const char* tool : {"cmake", "ctest", "ninja"}) {
    if (!findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const TempDir dir;
  const auto build = dir.path() / "build";
  const CommandResult configured = configure(build);
  ASSERT_EQ(configured.exitCode, 0) << configured.stdoutText << configured.stderrText;
  const CommandResult built = runCommand({"cmake", "--build", build.string()}, {},
                                         {.environment = kOwnRun, .timeout = 240s});
  ASSERT_EQ(built.exitCode, 0) << built.stdoutText << built.stderrText;
  const CommandResult run =
      runCommand({"ctest", "--test-dir", build.string(), "-j", "4", "--output-on-failure"}, {},
                 {.environment = kOwnRun, .timeout = 120s});
  const std::string output = run.stdoutText + run.stderrText;
  EXPECT_NE(run.exitCode, 0) << output;
  const std::map<std::string, std::string> expected = {
      {"Outcome.Passes", "Passed"},
      {"Outcome.Skips", "Skipped"},
      {"Outcome.FailsQuotingAChildsSkipLine", "Failed"},
      {"Outcome.SkipsThenHangsOnItsWayOut", "Failed"},
      {"skips_only", "Skipped"},
      {"mixed", "Passed"},
      {"parted", "Skipped"},
      {"parted_passing", "Passed"},
      {"selects_1of4", "Passed"},
      {"selects_2of4", "Passed"},
      {"selects_3of4", "Failed"},
      {"selects_4of4", "Failed"},
      {"parted_selects", "Passed"},
      {"parted_selects_gone", "Failed"},
      {"Leaves.AProcessRunning", "Failed"},
      {"Values/Param.Holds/10", "Passed"},
      {"Values/Param.Holds/20", "Passed"},
      {"Together.*", "Passed"},
      {"TogetherSkipping.*", "Skipped"},
      {"TogetherFailing.*", "Failed"},
      {"TogetherFailing.Alone", "Passed"},
      {"Labelled.*", "Passed"},
      {"Labelled.*[tsan]", "Passed"},
  };
  EXPECT_EQ(resultsOf(output), expected) << output;
  // Each failing entry says why, naming itself or what it left.
  for (const char* says :
       {"selects_3of4 ran no test", "selects_4of4 ran no test",
        "parted_selects_gone: the pattern 'Gone.*' of its filter matches no test",
        ": sleep 1005"}) {
    EXPECT_NE(output.find(says), std::string::npos) << says << "\n" << output;
  }

  // A property named by GoogleTest's name of a parameterised case (/1)
  // reaches the entry CTest names by the parameter's value (/20).
  const CommandResult shown =
      runCommand({"ctest", "--test-dir", build.string(), "--show-only=json-v1"}, {},
                 {.environment = kOwnRun, .timeout = 120s});
  ASSERT_EQ(shown.exitCode, 0) << shown.stderrText;
  std::map<std::string, double> limits;
  std::map<std::string, nlohmann::json> labels;
  const nlohmann::json entries = nlohmann::json::parse(shown.stdoutText);
  for (const auto& entry : entries.at("tests")) {
    for (const auto& property : entry.value("properties", nlohmann::json::array())) {
      if (property.at("name") == "TIMEOUT") limits[entry.at("name")] = property.at("value");
      if (property.at("name") == "LABELS") labels[entry.at("name")] = property.at("value");
    }
  }
  EXPECT_EQ(limits["Values/Param.Holds/10"], 20);
  EXPECT_EQ(limits["Values/Param.Holds/20"], 300);
  // A suite's entry has twice a test's limit; a test of its own, a test's.
  EXPECT_EQ(limits["Together.*"], 40);
  EXPECT_EQ(limits["TogetherFailing.Alone"], 20);
  // The tsan label goes to the entry of the tests TSAN_TESTS names only.
  EXPECT_EQ(labels["Labelled.*[tsan]"], nlohmann::json::array({"tsan"}));
  EXPECT_FALSE(labels.contains("Labelled.*")) << labels["Labelled.*"];
}

// A property pattern that matches none of the tests its binary has in this
// build (here: a test the build leaves out, which the sources declare, so
// the configure passes) fails every ctest run of the tree.
TEST(TestGuard, APropertyPatternThatMatchesNoEntryFailsTheRun) {
  for (const char* tool : {"cmake", "ctest", "ninja"}) {
    if (!findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const TempDir dir;
  const auto build = dir.path() / "build";
  const CommandResult configured = configure(build, {"-DPEXAMO_OUTCOMES_GONE_PROPERTY=ON"});
  ASSERT_EQ(configured.exitCode, 0) << configured.stdoutText << configured.stderrText;
  const CommandResult built = runCommand({"cmake", "--build", build.string(), "--target", "gone"},
                                         {}, {.environment = kOwnRun, .timeout = 240s});
  ASSERT_EQ(built.exitCode, 0) << built.stdoutText << built.stderrText;
  const CommandResult run = runCommand({"ctest", "--test-dir", build.string(), "-R", "^Select"}, {},
                                       {.environment = kOwnRun, .timeout = 120s});
  const std::string output = run.stdoutText + run.stderrText;
  EXPECT_NE(run.exitCode, 0) << output;
  EXPECT_NE(output.find("gone: the pattern 'Gone.*' of LONG_TESTS matches no test"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("'Select.One'"), std::string::npos) << output;
}

TEST(TestGuard, AFilterThatNamesNoTestFailsTheConfigure) {
  if (!findProgram("cmake")) GTEST_SKIP() << "cmake is not installed";
  const TempDir dir;
  const CommandResult configured =
      configure(dir.path() / "build", {"-DPEXAMO_OUTCOMES_STALE_FILTER=ON"});
  const std::string output = configured.stdoutText + configured.stderrText;
  EXPECT_NE(configured.exitCode, 0) << output;
  EXPECT_NE(output.find("'Renamed.*' matches no test"), std::string::npos) << output;
  EXPECT_EQ(output.find("'Outcome.Passes'"), std::string::npos) << output;
}

}  // namespace
}  // namespace pexamo::test
