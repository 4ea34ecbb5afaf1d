// CrashState.json as a program that saves it leaves it: every save, the
// fatal path's too, writes a temporary file and renames it over the state
// (seen through strace, and by the file's identity), so a kill at any point leaves the old state or
// the new one, whole; and a start clears the temporary files of dead savers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStateName = "CrashState.json";

bool isTemporaryStateName(const std::string& name) {
  return name.starts_with(std::string(".") + kStateName + ".") && name.ends_with(".tmp");
}

std::vector<std::string> temporaryStateFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (isTemporaryStateName(name)) names.push_back(name);
  }
  return names;
}

json readStateFile(const fs::path& path) {
  return json::parse(pexamo::test::readFile(path), nullptr, false);
}

bool opensForWriting(const pexamo::test::TracedCall& call) {
  if (call.name == "creat") return true;
  for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}) {
    if (call.line.find(flag) != std::string::npos) return true;
  }
  return false;
}

// What strace saw of the state file's saves.
struct SavesSeen {
  int renamesOverTheState = 0;
  std::vector<std::string> faults;  // each a traced line that breaks the rule
};

SavesSeen savesIn(const pexamo::test::SyscallTrace& trace, const fs::path& state) {
  SavesSeen seen;
  std::set<std::string> createdTemporaries;
  for (const auto& call : trace.calls) {
    if (call.paths.empty()) continue;
    const bool isOpen = call.name.starts_with("open") || call.name == "creat";
    if (isOpen && fs::path(call.paths.front()) == state && opensForWriting(call)) {
      seen.faults.push_back("the state file opened for writing: " + call.line);
    }
    if (isOpen && fs::path(call.paths.front()).parent_path() == state.parent_path() &&
        isTemporaryStateName(fs::path(call.paths.front()).filename().string())) {
      // A fresh file each save, never one that is already there.
      if (call.line.find("O_CREAT") == std::string::npos ||
          call.line.find("O_EXCL") == std::string::npos) {
        seen.faults.push_back("a temporary file not created afresh: " + call.line);
      }
      createdTemporaries.insert(call.paths.front());
    }
    if (!call.name.starts_with("rename") || call.paths.size() != 2) continue;
    if (fs::path(call.paths.back()) != state) continue;
    ++seen.renamesOverTheState;
    const fs::path from = call.paths.front();
    if (from.parent_path() != state.parent_path() ||
        !isTemporaryStateName(from.filename().string()) ||
        createdTemporaries.count(from.string()) == 0) {
      seen.faults.push_back("renamed over the state from elsewhere: " + call.line);
    }
  }
  return seen;
}

// Saves by the life cycle (20 rounds, one save each, after the one at
// start): the state file itself is only ever read, each save renames a
// temporary file of its own over it. (Before, each save opened the state
// read-write and rewrote it in place.) The fatal path is not traced here:
// under a tracer the recorder keeps no crash monitor.
TEST(CrashStateFileTest, EverySaveRenamesATemporaryFileOverTheState) {
  const TempDir directory;
  const fs::path state = fs::path(directory.path()) / "Data" / kStateName;
  const auto trace = pexamo::test::traceSyscalls(
      {RURERE_CRASH_SCENARIO_CHILD, "save-state-20", directory.path()},
      {.calls = "/^(open|openat|openat2|creat|rename|renameat|renameat2)$",
       .inject = {},
       .command = crashChildOptions()});
  if (!trace.traced) GTEST_SKIP() << trace.whyNot;
  EXPECT_EQ(trace.result.exitCode, 0) << trace.result.stderrText;

  const auto seen = savesIn(trace, state);
  EXPECT_EQ(seen.renamesOverTheState, 21);
  for (const auto& fault : seen.faults) ADD_FAILURE() << fault;
  const auto saved = readStateFile(state);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["launchesSinceLastCrash"], 1);
  EXPECT_EQ(saved["crashedLastLaunch"], false);
  EXPECT_TRUE(temporaryStateFiles(state.parent_path()).empty());
}

// The crash's save on the fatal path puts a new file in place too: the state
// file after the crash is another file than the one the last ordinary save
// left. (Before, the crash rewrote that file in place.)
TEST(CrashStateFileTest, TheFatalPathSavesByARenameToo) {
  const TempDir directory;
  const fs::path state = fs::path(directory.path()) / "Data" / kStateName;
  const auto result = pexamo::test::runCommand(
      {RURERE_CRASH_SCENARIO_CHILD, "save-state-20-then-crash", directory.path()}, {},
      crashChildOptions());
  EXPECT_EQ(result.signal, SIGSEGV) << result.stderrText;
  const auto at = result.stdoutText.find("inode=");
  ASSERT_NE(at, std::string::npos) << result.stdoutText;
  const auto before = std::stoull(result.stdoutText.substr(at + 6));
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  EXPECT_NE(static_cast<unsigned long long>(after.st_ino), before);
  const auto saved = readStateFile(state);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["crashedLastLaunch"], true);
  EXPECT_TRUE(temporaryStateFiles(state.parent_path()).empty());
}

// A program saving its state in a loop is killed at random points, 50
// times, each run a new launch: the state always parses, counts every
// launch (each run's start saved before it said "ready"), and the next
// start removes what the killed one left.
TEST(CrashStateFileTest, AKillAtAnyPointOfTheSavesLeavesAWholeStateThatCountsEveryLaunch) {
  constexpr int kRuns = 50;
  const TempDir directory;
  const fs::path data = fs::path(directory.path()) / "Data";
  const fs::path state = data / kStateName;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMicroseconds(0, 20000);
  int temporaryLeft = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const pexamo::test::TempDir output("state-saver-output");
    auto child = pexamo::test::Process::spawn(
        {.argv = {RURERE_CRASH_SCENARIO_CHILD, "save-state-until-killed", directory.path()},
         .outputFile = output / "out",
         .environment = crashChildOptions().environment});
    ASSERT_TRUE(pexamo::test::waitUntil(
        [&] {
          return fs::exists(output / "out") &&
                 pexamo::test::readFile(output / "out").find("ready") != std::string::npos;
        },
        std::chrono::seconds(30)));
    // The previous runs' leftovers went with this run's start.
    for (const auto& name : temporaryStateFiles(data)) {
      EXPECT_NE(name.find("." + std::to_string(child.pid()) + "."), std::string::npos)
          << "a leftover of an earlier run: " << name;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
    child.signalGroup(SIGKILL);
    const auto status = child.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL);

    const auto saved = readStateFile(state);
    ASSERT_TRUE(saved.is_object()) << pexamo::test::readFile(state);
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["crashedLastLaunch"], false);
    ASSERT_EQ(saved["launchesSinceLastCrash"], run + 1);
    temporaryLeft += static_cast<int>(temporaryStateFiles(data).size());
  }
  // One more start, which exits: it leaves nothing behind either.
  const auto last = pexamo::test::runCommand(
      {RURERE_CRASH_SCENARIO_CHILD, "state", directory.path()}, {}, crashChildOptions());
  EXPECT_EQ(last.exitCode, 0) << last.stderrText;
  EXPECT_TRUE(temporaryStateFiles(data).empty());
  EXPECT_EQ(readStateFile(state)["launchesSinceLastCrash"], kRuns + 1);
  std::printf("%d runs: %d temporary state files left by kills\n", kRuns, temporaryLeft);
}

}  // namespace
