/*
 * Runs real commands through runCommand and Process and checks how they end, what they print and
 * which processes stay alive. The runCommand tests get one finished result, while the Process
 * tests hold a handle to a live child and often wait for a file or a line from it before they
 * signal it. Each of the Process tests that needs files declares its TempDir before the process,
 * so the process object is destroyed first. Signal and environment changes made in this process
 * are undone before the test ends, because later tests share them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"
#include "tests/support/scoped_environment.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

// A process that was reparented is reaped by whoever adopted it, perhaps late;
// until then it is a zombie, which has ended all the same.
bool hasEnded(pid_t pid) {
  try {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain one, so the last one is
    // searched. In "12 (a) b) Z 1" the state is two characters after it: Z.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  } catch (const std::system_error&) {
    // The entry under /proc goes once the process is reaped, so a failed read means it has ended.
    return true;
  }
}

TEST(RunCommand, FeedsInputAndCollectsBothStreams) {
  // The script writes all 307200 bytes to stdout before its stderr line. A caller that waited for
  // the exit first, or read stderr to its end first, would hang with the child stuck on a full
  // pipe.
  const std::string input = deterministicBytes(300 * 1024, 7);  // more than a pipe holds
  const auto result = runCommand({"/usr/bin/python3", "-c",
                                  "import sys\n"
                                  "data = sys.stdin.buffer.read()\n"
                                  "sys.stdout.buffer.write(data)\n"
                                  "sys.stderr.write('done %d' % len(data))\n"
                                  "sys.exit(3)"},
                                 input);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timedOut);
  // Compared inside EXPECT_TRUE so that a failure does not print 300 KiB twice.
  EXPECT_TRUE(result.stdoutText == input) << "stdout differs from the input";
  EXPECT_EQ(result.stderrText, "done " + std::to_string(input.size()));
}

TEST(RunCommand, AppliesEnvironmentChangesAndWorkingDirectory) {
  const TempDir dir;
  ::setenv("PEXAMO_SUPPORT_TEST_REMOVED", "x", 1);
  // The variable set above gives the nullopt entry something to remove; Python prints None for a
  // variable that is absent.
  const auto result = runCommand(
      {"/usr/bin/python3", "-c",
       "import os; print(os.environ.get('A'), os.environ.get('PEXAMO_SUPPORT_TEST_REMOVED'), "
       "os.getcwd())"},
      {},
      {.environment = {{"A", "set"}, {"PEXAMO_SUPPORT_TEST_REMOVED", std::nullopt}},
       .workingDirectory = dir.path()});
  ::unsetenv("PEXAMO_SUPPORT_TEST_REMOVED");
  // getcwd returns a path with symbolic links resolved, and TMPDIR may lead through one, so the
  // expected path is resolved too.
  EXPECT_EQ(result.stdoutText,
            "set None " + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunCommand, ChildDoesNotInheritIgnoredOrBlockedSignals) {
  // The SDK ignores SIGPIPE process-wide and threads may block signals; ignored
  // dispositions and the mask survive exec, so the child must reset them.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  // /proc/self is grep itself here, so the masks are those the command started with.
  const auto result = runCommand({"/usr/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  // Checked after the mask and the SIGPIPE action are restored, because a failing ASSERT leaves
  // the test at once. Exit code 0 also means that grep found a line, so the loop below has
  // something to check.
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  std::istringstream lines(result.stdoutText);
  for (std::string line; std::getline(lines, line);) {
    // Each line holds a hexadecimal mask in which signal n is bit n - 1. An inherited ignored
    // SIGPIPE (13) would show as 1000, a blocked SIGUSR1 (10) as 200.
    const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask, 0U) << line;
  }
}

TEST(RunCommand, InputToACommandThatDoesNotReadDoesNotKillUs) {
  // 1 MiB does not fit in the pipe, so the write fails once the command has exited. By default
  // SIGPIPE would then end this test process; the command's own exit code must be reported
  // instead.
  const auto result = runCommand({"/usr/bin/true"}, std::string(1 << 20, 'x'));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.timedOut);
}

TEST(RunCommand, KillsTheCommandAtItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = runCommand({"/usr/bin/sleep", "30"}, {}, {.timeout = 200ms});
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  // The limit leaves a slow machine plenty of room above 200 ms, yet stays below the 30 s of an
  // undisturbed sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // it did not run to its end
}

TEST(RunCommand, DoesNotWaitForGrandchildrenThatKeepItsPipesOpen) {
  // The child leaves a grandchild holding stdout; the grandchild is in its
  // process group and goes with it.
  const auto result = runCommand({"/usr/bin/python3", "-c",
                                  "import os, time\n"
                                  "if os.fork() == 0:\n"
                                  "    time.sleep(60)\n"
                                  "print('parent done')"},
                                 {}, {.timeout = 30s});
  // The grandchild sleeps for 60 s, twice the timeout, so waiting for the end of stdout would set
  // timedOut.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  // A grandchild left to finish its sleep would print the same line again, as the print is outside
  // the if.
  EXPECT_EQ(result.stdoutText, "parent done\n");
}

TEST(RunCommand, ReportsAProgramThatCannotBeStarted) {
  // A name to look up, an absolute path and a working directory can each be missing; all three
  // must throw and not pass for an exit code of the command.
  EXPECT_THROW(runCommand({"pexamo-no-such-program"}), std::system_error);
  EXPECT_THROW(runCommand({"/nonexistent/program"}), std::system_error);
  const TempDir dir;
  // The program exists in this case, so the error has to come from the folder.
  EXPECT_THROW(runCommand({"/usr/bin/true"}, {}, {.workingDirectory = dir / "missing"}),
               std::system_error);
}

TEST(ProcessTest, StopEndsTheWholeProcessGroup) {
  const TempDir dir;
  const auto pidFile = dir / "grandchild";
  auto process = Process::spawn({.argv = {"/usr/bin/python3", "-c",
                                          "import os, sys, time\n"
                                          "pid = os.fork()\n"
                                          "if pid == 0:\n"
                                          "    time.sleep(60)\n"
                                          "    sys.exit(0)\n"
                                          "open(sys.argv[1] + '.tmp', 'w').write(str(pid))\n"
                                          "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                                          "time.sleep(60)",
                                          pidFile.string()},
                                 .outputFile = dir / "log"});
  // The script writes the pid under another name and renames it, so once the file exists it is
  // complete. Otherwise stoi could be given an empty string and throw.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pidFile); }));
  const pid_t grandchild = std::stoi(readFile(pidFile));
  // The child leads a group of its own and the grandchild is in it, which is what lets one signal
  // to the group reach both.
  EXPECT_EQ(::getpgid(grandchild), process.pid());
  EXPECT_TRUE(process.isRunning());

  const auto status = process.stop();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_FALSE(process.isRunning());
  // The status from stop is the child's alone. The grandchild may take a moment longer, so its end
  // is polled for.
  EXPECT_TRUE(waitUntil([&] { return hasEnded(grandchild); }));
  EXPECT_EQ(process.stop().signal, SIGTERM);  // the same status again
}

TEST(ProcessTest, StopFallsBackToSigkill) {
  const TempDir dir;
  auto process = Process::spawn({.argv = {"/usr/bin/python3", "-c",
                                          "import signal, time\n"
                                          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                          "print('ready', flush=True)\n"
                                          "time.sleep(60)"},
                                 .outputFile = dir / "log"});
  // A SIGTERM sent before Python has installed SIG_IGN would end it, and the test would see
  // SIGTERM. The script flushes because output to a file is otherwise held back in a buffer.
  ASSERT_TRUE(waitUntil([&] { return readFile(dir / "log") == "ready\n"; }));
  EXPECT_EQ(process.stop(100ms).signal, SIGKILL);
}

TEST(ProcessTest, WaitForReportsTheExitCodeAndTheOutputFileHoldsBothStreams) {
  const TempDir dir;
  // Both streams go to one file, so the order there is the order of the writes. Without the flush,
  // "out" could stay in Python's buffer until after "err".
  auto process = Process::spawn(
      {.argv = {"/usr/bin/python3", "-c",
                "import sys; print('out', flush=True); print('err', file=sys.stderr); "
                "sys.exit(5)"},
       .outputFile = dir / "log"});
  const auto status = process.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 5);
  EXPECT_EQ(status->describe(), "exited with code 5");
  EXPECT_EQ(readFile(dir / "log"), "out\nerr\n");
}

TEST(ProcessTest, LifelineEndsWhenItsOwnerClosesIt) {
  const TempDir dir;
  auto process = Process::spawn(
      {.argv = {"/usr/bin/python3", "-c", "import sys; sys.stdin.read(); print('stdin closed')"},
       .outputFile = dir / "log",
       .stdinLifeline = true});
  // No status after 100 ms shows that the child is blocked in its read, so its stdin has not
  // reached its end yet.
  EXPECT_FALSE(process.waitFor(100ms).has_value());
  // Closing the write end gives the child end of file, which lets read return and the script
  // finish.
  process.closeLifeline();
  const auto status = process.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(readFile(dir / "log"), "stdin closed\n");
}

TEST(ProcessTest, AForkedCopyOfTheTestProcessLeavesTheChildAlone) {
  // A crash-test child that exits normally runs destructors of shared fixtures;
  // they must not stop the parent's servers or remove their folders.
  TempDir dir;
  auto process = Process::spawn({.argv = {"/usr/bin/sleep", "60"}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fork copied both objects. TempDir keeps its maker's pid through the move, so the
    // destructor of moved sees another pid and leaves the folder; stop must likewise leave the
    // sleep running. _exit then keeps the child out of the rest of the test run.
    process.stop();
    { TempDir moved = std::move(dir); }
    ::_exit(0);
  }
  const auto end = waitForChild(child);
  EXPECT_TRUE(end.succeeded()) << end.describe();
  EXPECT_TRUE(process.isRunning());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  // SIGTERM from this call shows that the sleep lived until the parent stopped it.
  EXPECT_EQ(process.stop().signal, SIGTERM);
}

// A test entry may run one shard of a binary; the binary run again for one
// named test runs that test whichever shard the entry is.
TEST(RunCommand, TheBinaryRunAgainRunsTheOneTestItNames) {
  // GoogleTest deals out the tests left by the filter in turn. The one named test has index 0, and
  // 0 % 4 is shard 0, so a run that kept shard 3 would run nothing.
  const ScopedTestEnvironment total("GTEST_TOTAL_SHARDS", "4");
  const ScopedTestEnvironment index("GTEST_SHARD_INDEX", "3");
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto alone = runCommand({self, "--gtest_filter=FindProgram.LooksInPathAndTheSystemFolders"});
  // A caller that asks for a shard still gets it: here one without the test.
  const auto asShard =
      runCommand({self, "--gtest_filter=FindProgram.LooksInPathAndTheSystemFolders"}, {},
                 {.environment = {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "3"}}});
  EXPECT_EQ(alone.exitCode, 0) << alone.stdoutText << alone.stderrText;
  // The exit code cannot tell the two runs apart, since a run of no tests also exits with 0; the
  // count in the summary can.
  EXPECT_NE(alone.stdoutText.find("[  PASSED  ] 1 test."), std::string::npos) << alone.stdoutText;
  EXPECT_EQ(asShard.exitCode, 0) << asShard.stdoutText << asShard.stderrText;
  EXPECT_NE(asShard.stdoutText.find("[  PASSED  ] 0 tests."), std::string::npos)
      << asShard.stdoutText;
}

// The shard test above names this test in its filter strings, so a rename has to change those too.
TEST(FindProgram, LooksInPathAndTheSystemFolders) {
  EXPECT_EQ(findProgram("/usr/bin/python3"), std::filesystem::path("/usr/bin/python3"));
  EXPECT_TRUE(findProgram("nginx").has_value());  // /usr/sbin, often not in PATH
  EXPECT_FALSE(findProgram("pexamo-no-such-program").has_value());
  // An empty name joined to a folder gives the folder itself, which must not count as a program.
  EXPECT_FALSE(findProgram("").has_value());
}

}  // namespace
}  // namespace pexamo::test
