// A program that exits while its other threads still use the SDK ends with
// its own exit code: the SDK's process-wide state outlives the exit's
// static destructors. (Before, those threads met a destroyed hub and its
// options, and the program died of a fault on its way out.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/run_shares.h"

namespace {

constexpr int kExitRuns = 20;
constexpr int kExitShares = 4;

class SdkExitRuns : public testing::TestWithParam<int> {};

TEST_P(SdkExitRuns, ThreadsStillCapturingWhileMainReturnsDoNotCrashTheExit) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP()
      << "the child lets threads run through the exit's teardown on purpose; AddressSanitizer "
         "and the optimised builds check it";
#endif
  int failed = 0;
  for (const int run : pexamo::test::runsOfShare(kExitRuns, kExitShares, GetParam())) {
    pexamo::test::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    // A port nothing listens on: sends fail at once.
    const pexamo::test::CommandResult result = pexamo::test::runCommand(
        {RURERE_EXIT_WHILE_CAPTURING, "http://key@127.0.0.1:9/42"}, {}, options);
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

INSTANTIATE_TEST_SUITE_P(Shares, SdkExitRuns, testing::Range(0, kExitShares));

}  // namespace
