// scripts/check-alone, on a small build folder made here: each file of a
// batch is compiled on its own with the batch's command, the first of the
// batch too, and a folder with no batched file to check fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

// A build folder whose one batch holds `files` (name, text) in that order,
// compiled as a tree compiles: warnings are errors.
struct Tree {
  TempDir dir;
  std::filesystem::path build = dir.path() / "build";

  explicit Tree(const std::vector<std::pair<std::string, std::string>>& files,
                bool batched = true) {
    std::filesystem::create_directories(dir.path() / "src");
    std::filesystem::create_directories(build / "Unity");
    std::string batch;
    for (const auto& [name, text] : files) {
      writeFile(dir.path() / "src" / name, text);
      batch += "#include \"" + (dir.path() / "src" / name).string() + "\"\n";
    }
    const std::filesystem::path unity = build / "Unity" / "unity_0_cxx.cxx";
    writeFile(unity, batch);
    // Only batches the tree has compiled are checked.
    writeFile(build / "unity_0_cxx.o", "");
    const std::filesystem::path source = batched ? unity : dir.path() / "src" / files.front().first;
    const nlohmann::json commands = nlohmann::json::array(
        {{{"directory", build.string()},
          {"command", "g++ -std=c++20 -Wall -Werror -c " + source.string() + " -o unity_0_cxx.o"},
          {"file", source.string()}}});
    writeFile(build / "compile_commands.json", commands.dump());
  }

  // Named as CI names a tree: relative to the folder the check runs in,
  // which is not the folder its compiles run in.
  CommandResult check() const {
    return runCommand(
        {std::string(pexamo::test::sourceDir()) + "/scripts/check-alone", "build", "2"}, {},
        {.workingDirectory = dir.path(), .timeout = 120s});
  }
};

// The first file declares a helper in an anonymous namespace and uses it;
// only the file after it in the batch defines it.
const std::string kUsesHelper =
    "namespace { int helper(); }\nint usesHelper() { return helper(); }\n";
const std::string kDefinesHelper = "namespace { int helper() { return 1; } }\n";

TEST(CheckAlone, ChecksTheFirstFileOfABatchToo) {
  if (!findProgram("g++")) GTEST_SKIP() << "g++ is not installed";
  const Tree tree({{"first.cpp", kUsesHelper}, {"second.cpp", kDefinesHelper}});
  const CommandResult checked = tree.check();
  const std::string output = checked.stdoutText + checked.stderrText;
  EXPECT_EQ(checked.exitCode, 1) << output;
  EXPECT_NE(output.find("first.cpp does not compile on its own"), std::string::npos) << output;
  EXPECT_NE(output.find("1 of 2 batched files"), std::string::npos) << output;
}

TEST(CheckAlone, PassesFilesThatCompileAlone) {
  if (!findProgram("g++")) GTEST_SKIP() << "g++ is not installed";
  const Tree tree({{"first.cpp", "int one() { return 1; }\n"},
                   {"second.cpp", kDefinesHelper + "int two() { return helper(); }\n"}});
  const CommandResult checked = tree.check();
  const std::string output = checked.stdoutText + checked.stderrText;
  EXPECT_EQ(checked.exitCode, 0) << output;
  EXPECT_NE(output.find("2 of 2 batched files"), std::string::npos) << output;

  // A check that passed is not run again while nothing it read changed
  // (CI's check stopped halfway goes on where it was); a file changed since
  // is checked again.
  const CommandResult again = tree.check();
  EXPECT_EQ(again.exitCode, 0) << again.stdoutText << again.stderrText;
  EXPECT_NE(again.stdoutText.find("2 files passed before and are unchanged"), std::string::npos)
      << again.stdoutText;
  // (A second later: the stamp's time is the file system's.)
  std::this_thread::sleep_for(1100ms);
  writeFile(tree.dir.path() / "src" / "second.cpp", kUsesHelper);
  const CommandResult changed = tree.check();
  const std::string changedOutput = changed.stdoutText + changed.stderrText;
  EXPECT_EQ(changed.exitCode, 1) << changedOutput;
  EXPECT_NE(changedOutput.find("1 files passed before"), std::string::npos) << changedOutput;
  EXPECT_NE(changedOutput.find("second.cpp does not compile on its own"), std::string::npos)
      << changedOutput;
}

// A folder whose files are compiled one by one has nothing to check: that
// fails rather than passing "0 of 0".
TEST(CheckAlone, FailsWhenItFindsNoFileToCheck) {
  if (!findProgram("g++")) GTEST_SKIP() << "g++ is not installed";
  const Tree tree({{"first.cpp", "int one() { return 1; }\n"}}, /*batched=*/false);
  const CommandResult checked = tree.check();
  const std::string output = checked.stdoutText + checked.stderrText;
  EXPECT_EQ(checked.exitCode, 1) << output;
  EXPECT_NE(output.find("no batched file"), std::string::npos) << output;
}

}  // namespace
}  // namespace pexamo::test
