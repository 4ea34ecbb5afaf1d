// The replay driver (fuzz/replay) runs a target once over every input of the
// folders and files it is given, and fails where nothing ran or an input
// crashed the target.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

// The fixture's path is argv[0] and the places follow in the order given, so an empty list starts
// the driver with no arguments at all, a case tested below. The time limit keeps a hung child from
// hanging the test.
CommandResult replay(const std::vector<std::string>& places) {
  std::vector<std::string> argv{FUZZ_REPLAY_FIXTURE};
  argv.insert(argv.end(), places.begin(), places.end());
  return runCommand(argv, {}, {.timeout = 60s});
}

// "b" is written before "a", so creation order differs from the name order expected. The fixture
// prints only sizes, so the inputs have distinct lengths (0, 4 and 7 bytes) to tell them apart.
TEST(FuzzReplay, RunsEveryInputOfEachFolderAndFileInNameOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "seeds" / "nested");
  writeFile(dir.path() / "seeds" / "b", "four");
  writeFile(dir.path() / "seeds" / "a", "");
  writeFile(dir.path() / "seeds" / "nested" / "skipped", "nested folders are not read");
  writeFile(dir.path() / "single", "seven b");

  const CommandResult result =
      replay({(dir.path() / "seeds").string(), (dir.path() / "single").string()});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  // Places run in argument order: the folder's a and b, then the single file. A count of 3 also
  // shows that the nested file was left out.
  EXPECT_EQ(result.stdoutText,
            "fixture: 0 bytes\nfixture: 4 bytes\nfixture: 7 bytes\nreplay: 3 inputs ran\n");
}

TEST(FuzzReplay, FailsWhereNothingRanOrAPlaceIsMissing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "empty");
  struct Case {
    std::vector<std::string> places;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{(dir.path() / "empty").string()}, "replay: no input to run"},
      {{}, "replay: no input to run"},
      {{(dir.path() / "missing").string()}, "is neither a folder nor a file"},
  };
  for (const auto& c : cases) {
    const CommandResult result = replay(c.places);
    EXPECT_EQ(result.exitCode, 1) << c.message;
    EXPECT_NE(result.stderrText.find(c.message), std::string::npos) << result.stderrText;
    // A failed run prints no summary line on stdout, not even one with a count of zero.
    EXPECT_EQ(result.stdoutText, "");
  }
}

// The digits in the names fix the order, so the crash comes after one good input and before one
// that must not run.
TEST(FuzzReplay, AnInputThatCrashesTheTargetFailsTheRunAndIsNamed) {
  TempDir dir;
  writeFile(dir.path() / "1-fine", "fine");
  writeFile(dir.path() / "2-abort", "abort");
  writeFile(dir.path() / "3-never", "never reached");

  const CommandResult result = replay({dir.path().string()});
  // Only a non-zero code is asked for, because abort() ends the process by a signal and not with
  // the driver's own exit code 1.
  EXPECT_NE(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stderrText.find("2-abort (5 bytes)"), std::string::npos) << result.stderrText;
  EXPECT_EQ(result.stderrText.find("3-never"), std::string::npos) << result.stderrText;
}

#if defined(PEXAMO_ASAN)
// Each input is a heap block of exactly its size: a read past it is seen.
TEST(FuzzReplay, AReadPastAnInputIsSeenBySanitizers) {
  // The input is 4 bytes long, so the fixture's read of data[4] touches the first byte after the
  // block.
  TempDir dir;
  writeFile(dir.path() / "past", "past");
  const CommandResult result = replay({dir.path().string()});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.stderrText.find("heap-buffer-overflow"), std::string::npos)
      << result.stderrText;
}
#endif

}  // namespace
}  // namespace pexamo::test
