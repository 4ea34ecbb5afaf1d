// A program whose load segments leave unmapped gaps between them, built
// without frame pointers (gapped_program.cpp): the loader reports each of
// its segments apart, so the segment that holds its code is not the one
// that holds its frame header. Its frames must be walked by their call-frame
// information all the same: by the stack cursor as backtrace() walks them,
// and by the crash handler as its debug information names them.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/image_segments.h"
#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/telemetry/rurere_crash/child_reports.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace gapped_program_test {

using nlohmann::json;

TEST(GappedProgramTest, TheStackCursorWalksItsFramesAsBacktraceDoes) {
  constexpr int kWalks = 20;
  const pexamo::test::CommandResult result = pexamo::test::runCommand(
      {RURERE_CRASH_GAPPED_PROGRAM, "walk", std::to_string(kWalks)}, {}, crashChildOptions());
  const std::string output = result.stdoutText + result.stderrText;
  ASSERT_EQ(result.exitCode, 0) << output;
  int gaps = -1;
  int headerApart = -1;
  int copied = -1;
  int inPlace = -1;
  ASSERT_EQ(std::sscanf(result.stdoutText.c_str(),
                        "gaps=%d header_apart=%d copied=%d/%*d in_place=%d/%*d", &gaps,
                        &headerApart, &copied, &inPlace),
            4)
      << output;
  // The layout the program found itself loaded with: a program without
  // gaps, or whose frame header shares its code's segment, proves nothing.
  EXPECT_GT(gaps, 0) << output;
  EXPECT_EQ(headerApart, 1) << output;
  // Read through the safe copy, and in place once the program is known
  // never to be unloaded.
  EXPECT_EQ(copied, kWalks) << output;
  EXPECT_EQ(inPlace, kWalks) << output;
}

TEST(GappedProgramTest, TheCrashHandlersWalkLeadsThroughItsFrames) {
  constexpr int kRuns = 5;
  const std::vector<std::string> chain = {"rurere_gapped_leaf", "rurere_gapped_middle",
                                          "rurere_gapped_outer", "main"};
  int walkedThrough = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const TempDir directory;
    const pexamo::test::CommandResult result = pexamo::test::runCommand(
        {RURERE_CRASH_GAPPED_PROGRAM, "crash", directory.path()}, {}, crashChildOptions());
    EXPECT_EQ(result.signal, SIGABRT) << result.stdoutText << result.stderrText;
    const json report = onlyReport(directory.path());
    ASSERT_TRUE(report.is_object()) << "exactly one report that parses: " << result.stderrText;
    const json* thread = crashedThread(report);
    ASSERT_NE(thread, nullptr) << report["crash"]["threads"].dump(1);
    const std::vector<std::string> functions =
        functionsOnThread(report, *thread, RURERE_CRASH_GAPPED_PROGRAM);
    const bool holdsChain = std::search(functions.begin(), functions.end(), chain.begin(),
                                        chain.end()) != functions.end();
    EXPECT_TRUE(holdsChain) << testing::PrintToString(functions) << "\n"
                            << (*thread)["backtrace"].dump(1);
    walkedThrough += holdsChain ? 1 : 0;
  }
  EXPECT_EQ(walkedThrough, kRuns);
}

}  // namespace gapped_program_test

// The span around an address is the loader's for that image alone: an
// address of another image, or of none, gives no span to read in.
TEST(ImageSpanTest, ASpanIsGivenOnlyForTheImageThatHoldsTheAddress) {
  dl_find_object library{};
  ASSERT_EQ(::_dl_find_object(reinterpret_cast<void*>(&::backtrace), &library), 0);
  dl_find_object program{};
  ASSERT_EQ(::_dl_find_object(reinterpret_cast<void*>(&image_span_holding), &program), 0);
  ASSERT_NE(library.dlfo_link_map, program.dlfo_link_map);
  const auto header = reinterpret_cast<std::uintptr_t>(library.dlfo_eh_frame);
  const auto linkMap = reinterpret_cast<std::uintptr_t>(library.dlfo_link_map);

  RurereCrashImageSpan span{};
  ASSERT_TRUE(image_span_holding(header, linkMap, &span));
  EXPECT_EQ(span.start, reinterpret_cast<std::uintptr_t>(library.dlfo_map_start));
  EXPECT_EQ(span.end, reinterpret_cast<std::uintptr_t>(library.dlfo_map_end));
  EXPECT_FALSE(
      image_span_holding(header, reinterpret_cast<std::uintptr_t>(program.dlfo_link_map), &span));
  EXPECT_FALSE(image_span_holding(16, linkMap, &span));
}
