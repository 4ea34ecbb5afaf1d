// A program that exits while its other threads still use the SDK and the
// HTTP library ends with its own exit code: what those threads reach
// outlives the exit's static destructors. Two ways out: main returns while
// threads read the hub and capture, and a host thread calls exit() while the
// main thread starts transactions (profiled, with a continuous profiler
// running) and another sends requests. Each run is a child process; the exit
// comes at a different moment from run to run.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/run_shares.h"

namespace {

constexpr int kExitRuns = 20;
constexpr int kExitShares = 4;

struct ExitScenario {
  const char* name;
  const char* mode;
};

constexpr ExitScenario kScenarios[] = {
    {"MainReturns", "main-returns"},
    {"HostThreadCallsExit", "thread-exits"},
};

class SdkExitRuns : public testing::TestWithParam<std::tuple<ExitScenario, int>> {};

TEST_P(SdkExitRuns, ThreadsStillUsingTheSdkDoNotCrashTheExit) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP()
      << "the child lets threads run through the exit's teardown on purpose; AddressSanitizer "
         "and the optimised builds check it";
#endif
  const auto& [scenario, share] = GetParam();
  int failed = 0;
  for (const int run : pexamo::test::runsOfShare(kExitRuns, kExitShares, share)) {
    pexamo::test::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    // A port nothing listens on: sends fail at once. The exit comes 0 to 9 ms
    // after the threads are seen working.
    const pexamo::test::CommandResult result =
        pexamo::test::runCommand({RURERE_EXIT_WHILE_CAPTURING, "http://key@127.0.0.1:9/42",
                                  scenario.mode, std::to_string(run % 10 * 1000)},
                                 {}, options);
    const bool ok =
        result.status().succeeded() && result.stdoutText.find("running") != std::string::npos;
    if (!ok) {
      ++failed;
      ADD_FAILURE() << "run " << run << ": " << result.status().describe() << "\n"
                    << result.stdoutText << result.stderrText.substr(0, 4000);
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kExitRuns / kExitShares << " or so";
}

INSTANTIATE_TEST_SUITE_P(Shares, SdkExitRuns,
                         testing::Combine(testing::ValuesIn(kScenarios),
                                          testing::Range(0, kExitShares)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
