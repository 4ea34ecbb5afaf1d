// The app-state monitor's counters and CrashState.json, over real files.
// The monitor is process-wide: each test initialises it on a file of its
// own and leaves it disabled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "tests/support/process.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

const RurereCrashMonitorAPI* api() {
  return rurerecrashcm_appstate_getAPI();
}

// Parsing throws on a missing, empty or cut-off file, which fails the calling test. The ordered
// variant keeps the keys as they stand in the file, so a test can compare their order as well.
nlohmann::ordered_json readState(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str());
}

// One "launch": read the file, enable.
void launch(const std::string& path) {
  // Disabling first makes the later enabling a fresh start even when the test has launched before.
  // Initialising takes over what the file holds; enabling then counts the launch and saves, so a
  // file with 4 launches gives 5.
  api()->setEnabled(false);
  crashstate_initialize(path.c_str());
  api()->setEnabled(true);
}

class AppStateTest : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the monitor is off by the time the directory goes.
  void TearDown() override { api()->setEnabled(false); }
  TempDir directory_;
  // Must stay below directory_: members are initialised in the order of declaration, and this one
  // needs the directory's path.
  std::string path_ = directory_.path() + "/CrashState.json";
};

TEST_F(AppStateTest, FirstLaunchStartsTheCountersAndWritesTheFile) {
  launch(path_);
  const RurereCrash_AppState* state = crashstate_current();
  EXPECT_EQ(state->launchesSinceLastCrash, 1);
  EXPECT_EQ(state->sessionsSinceLastCrash, 1);
  // Enabling in the foreground already counts as the first session.
  EXPECT_EQ(state->sessionsSinceLaunch, 1);
  EXPECT_FALSE(state->crashedLastLaunch);
  EXPECT_TRUE(state->applicationIsInForeground);
  const auto file = readState(path_);
  std::vector<std::string> keys;
  for (const auto& item : file.items()) keys.push_back(item.key());
  // Comparing vectors checks the order of the keys too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "crashedLastLaunch", "durationFromCrashStateInitToLastCrash",
                      "activeDurationSinceLastCrash", "backgroundDurationSinceLastCrash",
                      "launchesSinceLastCrash", "sessionsSinceLastCrash"}));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["crashedLastLaunch"], false);
  EXPECT_EQ(file["launchesSinceLastCrash"], 1);

  // The next launch without a crash counts on.
  launch(path_);
  EXPECT_EQ(crashstate_current()->launchesSinceLastCrash, 2);
  EXPECT_EQ(readState(path_)["sessionsSinceLastCrash"], 2);
}

TEST_F(AppStateTest, SessionsAndDurationsFollowTheLifeCycle) {
  launch(path_);
  crashstate_notify_app_active(true);
  crashstate_notify_app_active(false);
  crashstate_notify_app_in_foreground(false);
  EXPECT_FALSE(readState(path_)["crashedLastLaunch"]);  // saved on entering the background
  crashstate_notify_app_in_foreground(true);
  const RurereCrash_AppState* state = crashstate_current();
  // The launch opened session 1 and the return to the foreground opened session 2; becoming active
  // or inactive in between adds none.
  EXPECT_EQ(state->sessionsSinceLaunch, 2);
  EXPECT_EQ(state->sessionsSinceLastCrash, 2);
  // The durations come from real time and may be close to zero, so only their sign is checked.
  EXPECT_GE(state->activeDurationSinceLaunch, 0.0);
  EXPECT_GE(state->backgroundDurationSinceLaunch, 0.0);
  // Exact equality holds because the file was new: both sums start at zero and grow by the same
  // amounts.
  EXPECT_EQ(state->activeDurationSinceLaunch, state->activeDurationSinceLastCrash);
}

TEST_F(AppStateTest, ACrashInTheBackgroundIsCountedAndResetsTheNextLaunch) {
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // launch reads it.
  std::ofstream(path_) << R"({"version":1,"crashedLastLaunch":false,)"
                          R"("activeDurationSinceLastCrash":10,)"
                          R"("backgroundDurationSinceLastCrash":2.5,)"
                          R"("launchesSinceLastCrash":4,"sessionsSinceLastCrash":6})";
  launch(path_);
  EXPECT_EQ(crashstate_current()->launchesSinceLastCrash, 5);
  EXPECT_EQ(crashstate_current()->activeDurationSinceLastCrash, 10.0);
  crashstate_notify_app_in_foreground(false);
  crashstate_notify_app_crash();
  // The 2.5 from the file stays in the sum, and the time spent in the background up to the crash
  // is added to it.
  EXPECT_GE(crashstate_current()->backgroundDurationSinceLastCrash, 2.5);
  EXPECT_GE(crashstate_current()->backgroundDurationSinceLaunch, 0.0);
  // Read before the next launch, which saves its own state over this one.
  const auto file = readState(path_);
  EXPECT_EQ(file["crashedLastLaunch"], true);
  EXPECT_GE(file["durationFromCrashStateInitToLastCrash"].get<double>(), 0.0);

  launch(path_);
  const RurereCrash_AppState* state = crashstate_current();
  EXPECT_TRUE(state->crashedLastLaunch);
  // The 5 launches saved with the crash are dropped: the count restarts from 0 and enabling makes
  // it 1.
  EXPECT_EQ(state->launchesSinceLastCrash, 1);
  EXPECT_EQ(state->sessionsSinceLastCrash, 1);
  EXPECT_EQ(state->activeDurationSinceLastCrash, 0.0);
  EXPECT_EQ(state->backgroundDurationSinceLastCrash, 0.0);
}

TEST_F(AppStateTest, DamagedOrForeignFilesLeaveWhatWasReadBefore) {
  struct Case {
    const char* name;
    std::string text;
    // What was read plus one for the launch itself: 7 kept gives 8, nothing kept gives 1.
    int launchesAfterEnable;
  };
  const std::vector<Case> cases = {
      {"version 2 is rejected", R"({"version":2,"launchesSinceLastCrash":7})", 1},
      {"fields before the damage are kept", R"({"launchesSinceLastCrash":7,"x":)", 8},
      {"unknown keys are ignored",
       R"({"version":1,"other":[1,{"a":2}],"launchesSinceLastCrash":3})", 4},
      {"not JSON", "garbage", 1},
  };
  // The cases share one process and one path, so they also show that no count is carried over:
  // after a case that ends at 4, garbage gives 1 again.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::ofstream(path_, std::ios::trunc) << test.text;
    launch(path_);
    EXPECT_EQ(crashstate_current()->launchesSinceLastCrash, test.launchesAfterEnable);
  }
}

TEST_F(AppStateTest, ALargeFileIsReadFromItsEnd) {
  // Only the last 50000 bytes are read: the garbage before them is never seen.
  const std::string tail = R"({"version":1,"launchesSinceLastCrash":41})";
  // The tail has 41 bytes, so 49959 spaces precede it and the file has 70000 bytes. The last 50000
  // start exactly at the first space; reading one byte more would meet an x.
  std::ofstream(path_) << std::string(20000, 'x') << std::string(50000 - tail.size(), ' ') << tail;
  launch(path_);
  EXPECT_EQ(crashstate_current()->launchesSinceLastCrash, 42);
}

// The state replaces the old file whole: nothing the old file held past
// the new text's end may be left, or the next launch reads a damaged file.
TEST_F(AppStateTest, AShorterStateLeavesNothingOfTheLongerFileBehind) {
  const std::string tail = R"({"version":1,"launchesSinceLastCrash":6})";
  std::ofstream(path_) << std::string(3000, ' ') << tail;
  launch(path_);
  ASSERT_EQ(crashstate_current()->launchesSinceLastCrash, 7);
  // The old file had over 3000 bytes. Leftover spaces would still parse as JSON, so the size has
  // to be checked as well.
  EXPECT_LT(std::filesystem::file_size(path_), 1000u);
  EXPECT_EQ(readState(path_)["launchesSinceLastCrash"], 7);

  crashstate_notify_app_crash();
  const auto crashed = readState(path_);
  EXPECT_EQ(crashed["crashedLastLaunch"], true);
  launch(path_);
  EXPECT_TRUE(crashstate_current()->crashedLastLaunch);
  EXPECT_EQ(crashstate_current()->launchesSinceLastCrash, 1);
}

// Temporary files of saves that a kill cut short: initialising removes
// those whose saver is gone and leaves a live saver's and other files alone.
TEST_F(AppStateTest, InitialisingRemovesTheTemporaryFilesOfSaversThatAreGone) {
  // The pid of a child that has already ended stands for a saver that is gone.
  const auto deadPid = [] {
    auto child = pexamo::test::Process::spawn({.argv = {"true"}});
    const pid_t pid = child.pid();
    child.waitFor(std::chrono::seconds(10));
    return pid;
  }();
  const auto temporary = [](pid_t pid, int save) {
    return ".CrashState.json." + std::to_string(pid) + "." + std::to_string(save) + ".tmp";
  };
  // The parent is a process other than this one that is still running.
  const pid_t live = ::getppid();
  const struct {
    std::string name;
    bool old;  // last written an hour ago
    bool removed;
  } cases[] = {
      {temporary(deadPid, 1), false, true},
      // No save of this process runs while it initialises.
      {temporary(::getpid(), 2), false, true},
      // A live process may be saving now...
      {temporary(live, 3), false, false},
      // ...but not an hour later: its pid was reused.
      {temporary(live, 4), true, true},
      {temporary(live, 5) + ".x", true, false},
      {".Other.json." + std::to_string(deadPid) + ".6.tmp", true, false},
      {".CrashState.json.notapid.7.tmp", true, false},
  };
  const auto hourAgo = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                            std::chrono::hours(1));
  const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
  for (const auto& c : cases) {
    const auto file = directory_.path() + "/" + c.name;
    std::ofstream(file) << "{";
    if (c.old) {
      // Set after the stream has closed, since a later write would make the file new again.
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
  }

  launch(path_);
  for (const auto& c : cases) {
    EXPECT_EQ(!std::filesystem::exists(directory_.path() + "/" + c.name), c.removed) << c.name;
  }
  // The leftovers were not taken for a saved state: the count starts at 1.
  EXPECT_EQ(readState(path_)["launchesSinceLastCrash"], 1);
}

TEST_F(AppStateTest, NoticesDoNothingWhileDisabled) {
  // Initialised but not enabled: neither this nor the notices below may create the file.
  crashstate_initialize(path_.c_str());
  crashstate_notify_app_in_foreground(false);
  crashstate_notify_app_crash();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(crashstate_current()->crashedThisLaunch);
}

}  // namespace
