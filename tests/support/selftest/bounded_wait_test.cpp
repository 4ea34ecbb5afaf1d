// The bounded waits: a child or a thread that hangs on purpose fails its wait
// at the bound, and the failure names the function each one hangs in.
#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace pexamo::test {

// Out of the anonymous namespace so that the stacks name them plainly.
[[gnu::noinline]] void mainThreadHangsHereOnPurpose() {
  for (;;) {
    ::pause();
    asm volatile("");
  }
}

[[gnu::noinline]] void otherThreadHangsHereOnPurpose() {
  for (;;) {
    ::pause();
    asm volatile("");
  }
}

[[gnu::noinline]] void waitsForItsChildWithoutABound(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  asm volatile("");
}

namespace {

using namespace std::chrono_literals;

// Set in the environment of this binary re-run as a child: names the
// BoundedWaitChild scenario the child plays.
constexpr const char* kScenario = "PEXAMO_BOUNDED_WAIT_SCENARIO";
constexpr auto kBound = 2s;
// The bound, the debugger's walk and the kill, with room for a loaded machine.
constexpr auto kReportedWithin = kBound + kStacksLimit + 15s;

std::string self() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> scenarioArgv(const std::string& name) {
  return {self(), "--gtest_filter=BoundedWaitChild." + name};
}

bool playing(const char* name) {
  const char* scenario = std::getenv(kScenario);
  return scenario != nullptr && std::string(scenario) == name;
}

// True once `pid` has ended (gone, or a zombie that whoever took it over has
// not reaped yet) within `bound`.
bool endsWithin(pid_t pid, Clock::duration bound) {
  const auto running = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  };
  const auto deadline = Clock::now() + bound;
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The scenarios the tests below run in a child process of their own.
TEST(BoundedWaitChild, Hangs) {
  if (!playing("Hangs")) GTEST_SKIP() << "runs only as a child of BoundedWait tests";
  std::thread(otherThreadHangsHereOnPurpose).detach();
  mainThreadHangsHereOnPurpose();
}

TEST(BoundedWaitChild, JoinsAThreadThatHangs) {
  if (!playing("JoinsAThreadThatHangs")) GTEST_SKIP() << "runs only as a child";
  std::thread thread(otherThreadHangsHereOnPurpose);
  joinWithin(thread, kBound, "the thread that hangs");
  std::_Exit(3);  // not reached: joinWithin ended the process
}

TEST(BoundedWaitChild, AwaitsAFutureThatHangs) {
  if (!playing("AwaitsAFutureThatHangs")) GTEST_SKIP() << "runs only as a child";
  auto never = std::async(std::launch::async, [] { otherThreadHangsHereOnPurpose(); });
  awaitWithin(never, kBound, "the future that hangs");
  std::_Exit(3);
}

// A test that starts a child which hangs, and waits for it with no bound: the
// guard around the test binary must show both.
TEST(BoundedWaitChild, WaitsForAHangingChildWithoutABound) {
  if (!playing("WaitsForAHangingChildWithoutABound")) GTEST_SKIP() << "runs only as a child";
  std::string variable = std::string(kScenario) + "=Hangs";
  std::vector<char*> env{variable.data(), nullptr};
  std::vector<std::string> args = scenarioArgv("Hangs");
  std::vector<char*> argp{args[0].data(), args[1].data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(argp[0], argp.data(), env.data());
    ::_exit(127);
  }
  if (const char* pidFile = std::getenv("PEXAMO_BOUNDED_WAIT_PID_FILE")) {
    std::ofstream(pidFile) << child << "\n";
  }
  waitsForItsChildWithoutABound(child);
  std::_Exit(3);
}

// Each way of waiting on a child: a Process, a forked pid, and runCommand.
struct ChildWaitCase {
  const char* name;
  std::function<std::pair<bool, std::string>(const std::vector<std::string>&)> waitHung;
};

const ChildWaitCase kChildWaits[] = {
    {"Process",
     [](const std::vector<std::string>& argv) {
       auto child = Process::spawn({.argv = argv, .environment = {{kScenario, "Hangs"}}});
       const ChildWait end = waitForChild(child, {.bound = kBound, .what = "the hanging child"});
       EXPECT_EQ(end.status.signal, SIGKILL) << end.status.describe();
       EXPECT_FALSE(child.isRunning());
       return std::pair(end.hung, end.describe());
     }},
    {"forked pid",
     [](const std::vector<std::string>& argv) {
       // Everything exec needs is made before the fork: the child may not allocate.
       std::string variable = std::string(kScenario) + "=Hangs";
       std::vector<char*> env{variable.data(), nullptr};
       std::vector<std::string> args = argv;
       std::vector<char*> argp{args[0].data(), args[1].data(), nullptr};
       const pid_t child = ::fork();
       if (child == 0) {
         ::execve(argp[0], argp.data(), env.data());
         ::_exit(127);
       }
       EXPECT_GT(child, 0);
       const ChildWait end = waitForChild(child, {.bound = kBound, .what = "the hanging child"});
       EXPECT_TRUE(WIFSIGNALED(end.waitStatus) && WTERMSIG(end.waitStatus) == SIGKILL)
           << end.status.describe();
       EXPECT_EQ(::kill(child, 0), -1) << "the child was not reaped";
       return std::pair(end.hung, end.describe());
     }},
    {"runCommand",
     [](const std::vector<std::string>& argv) {
       const CommandResult end =
           runCommand(argv, {}, {.environment = {{kScenario, "Hangs"}}, .timeout = kBound});
       EXPECT_EQ(end.signal, SIGKILL);
       return std::pair(end.timedOut, end.stderrText);
     }},
};

TEST(BoundedWait, AChildThatHangsIsKilledAtTheBoundWithItsThreadsStacks) {
  for (const auto& c : kChildWaits) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const auto [hung, report] = c.waitHung(scenarioArgv("Hangs"));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(hung);
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kReportedWithin);
    // Both threads of the child, each in the function it hangs in.
    EXPECT_NE(report.find("mainThreadHangsHereOnPurpose"), std::string::npos) << report;
    EXPECT_NE(report.find("otherThreadHangsHereOnPurpose"), std::string::npos) << report;
  }
}

TEST(BoundedWait, AChildThatEndsInTimeIsReportedAsItEnded) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    int signal;
  };
  const Case cases[] = {
      {{"/usr/bin/true"}, 0, 0},
      {{"/usr/bin/python3", "-c", "import sys; sys.exit(7)"}, 7, 0},
      {{"/usr/bin/python3", "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"},
       -1,
       SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = Process::spawn({.argv = c.argv});
    const ChildWait end = waitForChild(child, {.bound = 30s});
    EXPECT_FALSE(end.hung);
    EXPECT_TRUE(end.report.empty()) << end.report;
    EXPECT_EQ(end.status.code, c.code);
    EXPECT_EQ(end.status.signal, c.signal);
    EXPECT_EQ(end.exitedWith(0), c.code == 0);
  }
}

TEST(BoundedWait, MeanwhileRunsWhileTheChildLives) {
  auto child = Process::spawn({.argv = {"/usr/bin/sleep", "0.3"}});
  int looks = 0;
  const ChildWait end = waitForChild(child, {.bound = 30s, .meanwhile = [&] { ++looks; }});
  EXPECT_TRUE(end.succeeded()) << end.describe();
  EXPECT_GT(looks, 1);
}

TEST(BoundedWait, AThreadThatHangsEndsTheTestProcessWithItsStacks) {
  for (const char* scenario : {"JoinsAThreadThatHangs", "AwaitsAFutureThatHangs"}) {
    SCOPED_TRACE(scenario);
    const auto start = Clock::now();
    const CommandResult end =
        runCommand(scenarioArgv(scenario), {},
                   {.environment = {{kScenario, scenario}}, .timeout = kReportedWithin + 30s});
    const auto took = Clock::now() - start;
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_FALSE(end.timedOut) << output;
    EXPECT_EQ(end.exitCode, 1) << output;
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kReportedWithin);
    EXPECT_NE(output.find("did not end within 2 s"), std::string::npos) << output;
    EXPECT_NE(output.find("otherThreadHangsHereOnPurpose"), std::string::npos) << output;
  }
}

TEST(BoundedWait, ThreadsAndFuturesThatEndAreJoinedQuietly) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::thread threads[3];
  for (auto& thread : threads) {
    thread = std::thread([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return go; });
    });
  }
  std::promise<int> promise;
  auto future = promise.get_future();
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    promise.set_value(5);
  });
  {
    const std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  joinAllWithin(threads, 30s);
  for (const auto& thread : threads) EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(getWithin(future, 30s), 5);
  joinWithin(setter, 30s);
  EXPECT_FALSE(setter.joinable());
  joinWithin(setter, 30s);  // nothing left to join
}

}  // namespace
}  // namespace pexamo::test

namespace pexamo::test {
namespace {

// The guard every test binary runs through (tests/support/guard).
TEST(TestGuard, AProgramStillRunningAtItsBoundFailsWithItsStacksAndThoseOfItsChildren) {
  const TempDir dir;
  const std::string pidFile = (dir.path() / "child.pid").string();
  const auto start = Clock::now();
  // The limit less the margin leaves a bound of 2 s; the report, both walks
  // in it, is complete before the limit, when CTest would stop the guard.
  constexpr auto kLimit = 2s + kStacksLimit;
  const CommandResult end =
      runCommand({PEXAMO_TEST_GUARD, "--margin", std::to_string(kStacksLimit / 1s), self(),
                  "--gtest_filter=BoundedWaitChild.WaitsForAHangingChildWithoutABound"},
                 {},
                 {.environment = {{kScenario, "WaitsForAHangingChildWithoutABound"},
                                  {"PEXAMO_BOUNDED_WAIT_PID_FILE", pidFile},
                                  {"PEXAMO_TEST_TIMEOUT", std::to_string(kLimit / 1s)}},
                  .timeout = kLimit + 30s});
  const auto took = Clock::now() - start;
  const std::string output = end.stdoutText + end.stderrText;
  EXPECT_FALSE(end.timedOut) << output;
  EXPECT_EQ(end.exitCode, 1) << output;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, kLimit) << output;
  EXPECT_NE(output.find("did not end within 2 s"), std::string::npos) << output;
  // The test's own wait, and the child it waits for (the scenario's child,
  // started with the variable that makes it hang).
  EXPECT_NE(output.find("waitsForItsChildWithoutABound"), std::string::npos) << output;
  EXPECT_NE(output.find("mainThreadHangsHereOnPurpose"), std::string::npos) << output;
  EXPECT_NE(output.find("otherThreadHangsHereOnPurpose"), std::string::npos) << output;
  // Nothing the test started runs on.
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(endsWithin(grandchild, 10s)) << "the child of the hung test program runs on";
}

// Nothing a test program started outlives its guard: not what it left running
// when it ended, not a process whose parent ended before (handed to the
// guard, not to init), not one forked after the guard looked at a hung
// program, and not the program itself when the guard is killed.
TEST(TestGuard, NothingTheProgramStartedOutlivesTheGuard) {
  struct Case {
    const char* what;
    std::vector<std::string> guardArguments;
    // The program's shell script; it appends the pid of each process it
    // starts to the file named by $1. Each leaves the program's session and
    // process group, as a daemon does: only the guard's own watch finds it.
    const char* script;
    int guardCode;
  };
  const Case cases[] = {
      {"a program that leaves a process behind whose parent has ended (which fails it)",
       {"--plain", "--limit", "60"},
       "sh -c 'setsid sleep 1000 & echo $! >> \"$1\"' sh \"$1\"; exit 0",
       1},
      {"a hung program that starts such processes until the guard kills it",
       {"--plain", "--limit", "8", "--margin", "4"},
       "while :; do sh -c 'setsid sleep 1000 & echo $! >> \"$1\"' sh \"$1\"; sleep 0.05; done",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    std::vector<std::string> argv{PEXAMO_TEST_GUARD};
    argv.insert(argv.end(), c.guardArguments.begin(), c.guardArguments.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", c.script, "sh", pids});
    const CommandResult end = runCommand(
        argv, {}, {.environment = {{"PEXAMO_TEST_TIMEOUT", std::nullopt}}, .timeout = 60s});
    EXPECT_EQ(end.exitCode, c.guardCode) << end.stdoutText << end.stderrText;
    std::ifstream in(pids);
    int started = 0;
    const auto deadline = Clock::now() + 10s;
    for (pid_t pid = 0; in >> pid; ++started) {
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), {});
      EXPECT_TRUE(endsWithin(pid, left)) << "process " << pid << " runs on";
      ::kill(pid, SIGKILL);  // should it run on, not beyond this test
    }
    EXPECT_GT(started, 0);
  }
}

// Killed outright, the guard can do nothing itself: the kernel ends its
// program (the program's parent-death signal). What the program started runs
// on (README: how the tests are run).
TEST(TestGuard, AGuardThatIsKilledTakesItsProgramWithIt) {
  const TempDir dir;
  const std::string pidFile = (dir.path() / "program.pid").string();
  auto guard = Process::spawn({.argv = {PEXAMO_TEST_GUARD, "--plain", "--limit", "60", "/bin/sh",
                                        "-c", "echo $$ > \"$1\"; exec sleep 1000", "sh", pidFile},
                               .environment = {{"PEXAMO_TEST_TIMEOUT", std::nullopt}}});
  pid_t program = 0;
  const auto deadline = Clock::now() + 30s;
  while (program <= 0 && Clock::now() < deadline) {
    std::ifstream(pidFile) >> program;
    if (program <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(program, 0) << "the program did not start";
  // As CTest's own timeout ends it: at once, with no chance to clean up.
  ::kill(guard.pid(), SIGKILL);
  EXPECT_TRUE(endsWithin(program, 10s)) << "the program runs on without its guard";
  ::kill(program, SIGKILL);
}

// Walks that do not fit in what is left of the limit are cut short: the
// guard still ends before the limit, and what it took is already out should
// CTest stop it first.
TEST(TestGuard, WalksThatDoNotFitBeforeTheLimitAreCutShortAndPrintedAsTaken) {
  const std::vector<std::string> command = {
      PEXAMO_TEST_GUARD,
      "--limit",
      "12",
      "--margin",
      "10",
      self(),
      "--gtest_filter=BoundedWaitChild.WaitsForAHangingChildWithoutABound"};
  const EnvironmentChanges environment = {{kScenario, "WaitsForAHangingChildWithoutABound"},
                                          {"PEXAMO_TEST_TIMEOUT", std::nullopt}};
  {
    SCOPED_TRACE("left to end by itself");
    const auto start = Clock::now();
    const CommandResult end = runCommand(command, {}, {.environment = environment, .timeout = 60s});
    const auto took = Clock::now() - start;
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_EQ(end.exitCode, 1) << output;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 12s) << output;
    EXPECT_NE(output.find("did not end within 2 s"), std::string::npos) << output;
    EXPECT_NE(output.find("its descendant, pid"), std::string::npos) << output;
  }
  {
    SCOPED_TRACE("stopped in the middle of its walks, as CTest stops it at its own limit");
    // Walks of up to 28 s, stopped a second after the bound, while gdb walks.
    const std::vector<std::string> roomy = {
        PEXAMO_TEST_GUARD,
        "--limit",
        "30",
        "--margin",
        "28",
        self(),
        "--gtest_filter=BoundedWaitChild.WaitsForAHangingChildWithoutABound"};
    const CommandResult end = runCommand(
        roomy, {}, {.environment = environment, .timeout = 3s, .reportStacksOnTimeout = false});
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_NE(output.find("pexamo_test_guard: the test program"), std::string::npos) << output;
    EXPECT_NE(output.find("did not end within 2 s"), std::string::npos) << output;
  }
}

// Every test of the suite runs under the guard: the launcher property that
// carries it must reach each CTest entry (test_support's entries say they
// expect it).
TEST(TestGuard, EveryTestRunsGuarded) {
  if (std::getenv("PEXAMO_EXPECT_GUARD") == nullptr) GTEST_SKIP() << "not run by CTest";
  const char* guard = std::getenv("PEXAMO_TEST_GUARD_PID");
  ASSERT_NE(guard, nullptr) << "this test runs without the guard";
  EXPECT_EQ(std::to_string(::getppid()), guard);
}

TEST(TestGuard, AProgramThatEndsInTimeEndsTheGuardTheSameWay) {
  struct Case {
    std::vector<std::string> argv;
    const char* limit;  // nullptr: no limit, the program replaces the guard
    int code;
    int signal;
  };
  const Case cases[] = {
      {{"--plain", "/usr/bin/true"}, "60", 0, 0},
      {{"--plain", "/usr/bin/python3", "-c", "import sys; sys.exit(7)"}, "60", 7, 0},
      {{"--plain", "/usr/bin/python3", "-c",
        "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"},
       "60",
       -1,
       SIGTERM},
      {{"/usr/bin/python3", "-c", "import sys; sys.exit(5)"}, nullptr, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::vector<std::string> argv{PEXAMO_TEST_GUARD};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto child = Process::spawn(
        {.argv = argv,
         .environment = {{"PEXAMO_TEST_TIMEOUT",
                          c.limit ? std::optional<std::string>(c.limit) : std::nullopt}}});
    const ChildWait end = waitForChild(child, {.bound = 30s});
    EXPECT_FALSE(end.hung) << end.report;
    EXPECT_EQ(end.status.code, c.code);
    EXPECT_EQ(end.status.signal, c.signal);
  }
}

// Where asked (PEXAMO_TEST_TIMES), each guarded run appends a line for its
// entry: name, wall time and the processor time of everything below the
// guard, a grandchild's too.
TEST(TestGuard, RecordsEachEntrysTimesWhereAsked) {
  const TempDir dir;
  const std::string times = (dir / "times").string();
  const std::string spin =
      "python3 -c 'import time\nwhile time.process_time() < 0.3: pass'";
  for (int run = 0; run < 2; ++run) {
    const CommandResult end =
        runCommand({PEXAMO_TEST_GUARD, "--plain", "/bin/sh", "-c", spin + " & wait"}, {},
                   {.environment = {{"PEXAMO_TEST_TIMEOUT", "60"},
                                    {"PEXAMO_TEST_ENTRY", "the entry"},
                                    {"PEXAMO_TEST_TIMES", times}},
                    .timeout = 60s});
    ASSERT_EQ(end.exitCode, 0) << end.stdoutText << end.stderrText;
  }
  std::ifstream in(times);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string name;
    double wall = 0;
    double processor = 0;
    ASSERT_TRUE(std::getline(fields, name, '\t')) << line;
    fields >> wall >> processor;
    EXPECT_EQ(name, "the entry");
    EXPECT_GE(processor, 0.3) << line;
    EXPECT_GT(wall, 0) << line;
  }
}

// A guard ended by a signal that asks it to end ends everything below it
// first, processes in sessions of their own too (handed to init otherwise),
// then ends by that signal, never by the SIGKILL with which its program was
// ended. (Which of the guard's two ends came first was a race, lost about
// one round in three: hence rounds.)
TEST(TestGuard, AGuardEndedBySignalEndsEverythingBelowItFirst) {
  for (int round = 0; round < 12; ++round) {
    const int signal = std::array{SIGTERM, SIGINT, SIGHUP}[round % 3];
    SCOPED_TRACE(::strsignal(signal));
    const TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    auto guard = Process::spawn(
        {.argv = {PEXAMO_TEST_GUARD, "--plain", "--limit", "60", "/bin/sh", "-c",
                  "setsid sleep 1001 & echo $! >> \"$1\"; echo $$ >> \"$1\"; exec sleep 1002", "sh",
                  pids},
         .environment = {{"PEXAMO_TEST_TIMEOUT", std::nullopt}}});
    std::vector<pid_t> started;
    const auto deadline = Clock::now() + 30s;
    while (started.size() < 2 && Clock::now() < deadline) {
      started.clear();
      std::ifstream in(pids);
      for (pid_t pid = 0; in >> pid;) started.push_back(pid);
      if (started.size() < 2) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(started.size(), 2u) << "the program did not start both";
    ::kill(guard.pid(), signal);
    const ChildWait end = waitForChild(guard, {.bound = 30s});
    EXPECT_FALSE(end.hung) << end.report;
    EXPECT_EQ(end.status.signal, signal);
    for (const pid_t pid : started) {
      EXPECT_TRUE(endsWithin(pid, 10s)) << "process " << pid << " runs on";
      ::kill(pid, SIGKILL);  // should it run on, not beyond this test
    }
  }
}

// A program that leaves processes running fails, each of them named, and
// none of them runs on; a program that failed keeps its own status.
TEST(TestGuard, AProgramThatLeavesProcessesRunningFailsNamingEach) {
  struct Case {
    const char* end;
    int guardCode;
  };
  for (const Case& c : {Case{"exit 0", 1}, Case{"exit 3", 3}}) {
    SCOPED_TRACE(c.end);
    const TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    const CommandResult end = runCommand(
        {PEXAMO_TEST_GUARD, "--plain", "--limit", "60", "/bin/sh", "-c",
         std::string("setsid sleep 1003 & echo $! >> \"$1\"; sleep 1004 & echo $! >> \"$1\"; ") +
             c.end,
         "sh", pids},
        {}, {.environment = {{"PEXAMO_TEST_TIMEOUT", std::nullopt}}, .timeout = 60s});
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_EQ(end.exitCode, c.guardCode) << output;
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(output.find("left behind, running, 2 processes"), std::string::npos) << output;
    EXPECT_NE(output.find("pid " + std::to_string(started[0]) + ": sleep 1003"), std::string::npos)
        << output;
    EXPECT_NE(output.find("pid " + std::to_string(started[1]) + ": sleep 1004"), std::string::npos)
        << output;
    for (const pid_t pid : started) {
      EXPECT_TRUE(endsWithin(pid, 10s)) << "process " << pid << " runs on";
      ::kill(pid, SIGKILL);
    }
  }
}

// What the program leaves behind may keep starting short-lived processes of
// its own, which their parents reap while the guard looks at them: the guard
// still names what was left and fails the program, rather than ending on a
// process that went between opening its file and reading it. (Each round
// gives that race hundreds of chances; before, a round ended with the guard
// aborted about one time in three.)
TEST(TestGuard, LeftoversThatStartAndReapProcessesAreStillNamed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const CommandResult end =
        runCommand({PEXAMO_TEST_GUARD, "--plain", "--limit", "60", "/bin/sh", "-c",
                    "for i in $(seq 16); do (while :; do /bin/true; done) & done; exit 0"},
                   {}, {.environment = {{"PEXAMO_TEST_TIMEOUT", std::nullopt}}, .timeout = 60s});
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_EQ(end.exitCode, 1) << output;
    EXPECT_NE(output.find("left behind, running"), std::string::npos) << output;
  }
}

// A GoogleTest program that exits 0 passes only when its results say that it
// ran what its filter names: an entry whose filter, shard or part selects
// nothing in this build, or one a pattern of which matches no test (a test
// renamed, or compiled out), would otherwise pass without running anything.
TEST(TestGuard, AGoogleTestProgramPassesOnlyWhenItRanWhatItsFilterNames) {
  const std::string passing = "Files.DeterministicBytesDependOnlyOnSizeAndSeed";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    EnvironmentChanges environment;
    int code;
    const char* says;  // nullptr: nothing of the guard's
  };
  const Case cases[] = {
      {"a test that passes", {self(), "--gtest_filter=" + passing}, {}, 0, nullptr},
      {"a filter that selects nothing",
       {self(), "--gtest_filter=NoSuchSuite.*"},
       {},
       1,
       "the-entry ran no test"},
      {"a pattern that matches nothing beside one that does",
       {self(), "--gtest_filter=NoSuchSuite.*:" + passing + ":-Files.Nothing"},
       {},
       1,
       "the-entry: the pattern 'NoSuchSuite.*' of its filter matches no test"},
      {"the same in a shard, which runs a test",
       {self()},
       {{"GTEST_FILTER", "Files.*:NoSuchSuite.*"},
        {"GTEST_TOTAL_SHARDS", "2"},
        {"GTEST_SHARD_INDEX", "0"}},
       1,
       "the-entry: the pattern 'NoSuchSuite.*' of its filter matches no test"},
      {"a shard left with no test",
       {self()},
       {{"GTEST_FILTER", passing}, {"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
       1,
       "the-entry ran no test"},
      {"a program that writes no GoogleTest results",
       {"/usr/bin/true"},
       {},
       1,
       "the-entry wrote no GoogleTest results"},
      {"the same, said to be no GoogleTest program", {"--plain", "/usr/bin/true"}, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{PEXAMO_TEST_GUARD};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EnvironmentChanges environment = {{"PEXAMO_TEST_TIMEOUT", "60"},
                                      {"PEXAMO_TEST_ENTRY", "the-entry"},
                                      {"GTEST_FILTER", std::nullopt},
                                      {"GTEST_TOTAL_SHARDS", std::nullopt},
                                      {"GTEST_SHARD_INDEX", std::nullopt}};
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const CommandResult end = runCommand(argv, {}, {.environment = environment, .timeout = 120s});
    const std::string output = end.stdoutText + end.stderrText;
    EXPECT_EQ(end.exitCode, c.code) << output;
    if (c.says != nullptr) {
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
    } else {
      EXPECT_EQ(output.find("pexamo_test_guard:"), std::string::npos) << output;
    }
  }
}

// Every entry of the tree runs through the guard, those that run no
// GoogleTest binary too: each entry's command starts with it.
TEST(TestGuard, EveryEntryOfTheTreeRunsThroughTheGuard) {
  if (!findProgram("ctest")) GTEST_SKIP() << "ctest is not installed";
  const std::filesystem::path tree =
      std::filesystem::path(builtFile("CMakeCache.txt")).parent_path();
  const CommandResult listed = runCommand(
      {"ctest", "--show-only=json-v1", "--test-dir", tree.string()}, {}, {.timeout = 120s});
  ASSERT_EQ(listed.exitCode, 0) << listed.stderrText;
  const nlohmann::json entries = nlohmann::json::parse(listed.stdoutText);
  int checked = 0;
  for (const auto& entry : entries.at("tests")) {
    const std::string name = entry.at("name");
    // A binary this tree did not build has a placeholder that fails if run.
    if (name.ends_with("_NOT_BUILT")) continue;
    ASSERT_TRUE(entry.contains("command")) << name;
    const std::string program = entry.at("command").at(0);
    EXPECT_EQ(std::filesystem::path(program).filename(), "pexamo_test_guard")
        << name << " runs " << program << " without the guard";
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace pexamo::test
