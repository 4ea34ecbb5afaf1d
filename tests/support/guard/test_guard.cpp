// Runs one test program and waits for it with a bound a fixed margin under
// the time CTest allows the test. A program that is still running at the bound
// fails with the stacks of each of its threads and of every process it
// started, and is killed; CTest's own timeout, which stops it without a
// word, is then only the last resort. Every test binary of the suite runs
// through it (its launcher, set by pexamo_add_test), so a hang anywhere in a
// test, in a wait that has no bound of its own too, says where it stood.
//
//   pexamo_test_guard [--limit seconds] [--margin seconds] program [arguments...]
//
// --margin replaces the guard's own margin (its tests use it).
// The limit is CTest's timeout for the test; PEXAMO_TEST_TIMEOUT in the
// environment, where a CTest entry sets it, takes its place (an entry that
// runs some of a binary's tests with a time of its own). Without a limit,
// and for the listing of a binary's tests at build time, the program simply
// replaces the guard.
//
// How the guard ends is how CTest counts the test:
// - A program that exits 0 after GoogleTest ran tests and skipped every one
//   of them (read from the result file the guard has GoogleTest write, never
//   from what the program prints: a failing test may quote a child's skip
//   line) ends the guard with kSkipped, the entries' SKIP_RETURN_CODE. A
//   program that skipped and then did not exit, or exited otherwise, fails.
// - A program that exits with kSkipped itself fails: only the guard says a
//   test skipped.
// - Otherwise the guard ends with the program's exit status, or by its
//   signal.
//
// Nothing the program started outlives it: the guard is the subreaper of
// everything below it (a process whose parent ends is handed to the guard,
// not to init), and once the program has ended, or has been killed at the
// bound, every process still below the guard is killed and reaped, those
// forked meanwhile too. Should the guard itself be killed (CTest's own
// timeout), the program gets SIGKILL with it.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/bounded_wait.h"

namespace {

// What the guard keeps of CTest's limit for itself: the program runs for the
// rest, and at the bound its stacks and those of its children are taken and
// printed, each as it comes, within the margin (each walk gets what is left of
// it, so the last ones may be cut short, never the report as a whole). gdb
// attaches to one of the suite's sanitized programs and walks it in a few
// seconds, a large one on a loaded machine in up to twenty. A limit of less
// than twice the margin (the guard's own tests) keeps half of it.
constexpr std::chrono::seconds kMargin{30};
// Of the margin, what killing the program and the processes it started takes
// until CTest sees the guard end: a sanitized process that is killed takes
// seconds to go on a loaded machine, and CTest waits for each one that holds
// its output pipe.
constexpr std::chrono::seconds kEndReserve{5};

// The exit status that tells CTest a test skipped (SKIP_RETURN_CODE of every
// entry, cmake/PexamoTesting.cmake).
constexpr int kSkipped = 77;

std::chrono::seconds marginFor(std::chrono::seconds limit) { return std::min(limit / 2, kMargin); }

[[noreturn]] void endAsBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal that does not end a process by default
}

bool parseSeconds(const char* text, long* seconds) {
  if (text == nullptr) return false;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), *seconds);
  return error == std::errc() && end == view.data() + view.size() && *seconds > 0;
}

// True when the GoogleTest result file at `path` says that tests ran and
// every one of them was skipped. A missing or unreadable file (a program
// that is no GoogleTest binary, or one that did not get as far) is no skip.
bool everyTestSkipped(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return false;
  const nlohmann::json result = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!result.is_object()) return false;
  const auto suites = result.find("testsuites");
  if (suites == result.end() || !suites->is_array()) return false;
  if (result.value("failures", 0) != 0 || result.value("errors", 0) != 0) return false;
  int ran = 0;
  for (const auto& suite : *suites) {
    const auto cases = suite.find("testsuite");
    if (cases == suite.end() || !cases->is_array()) continue;
    for (const auto& test : *cases) {
      if (!test.is_object() || test.value("status", "") != "RUN") continue;
      ++ran;
      if (test.value("result", "") != "SKIPPED" || test.contains("failures")) return false;
    }
  }
  return ran > 0;
}

// Kills every process below the guard and reaps it, round after round, until
// none is left or `deadline` passes (a process stuck in the kernel may not go
// at once); a deadline already past still gets one round. The guard being
// their subreaper, a process whose parent died meanwhile is among them, and
// one forked during a round is found by the next.
void killEverythingBelow(pexamo::test::Clock::time_point deadline) {
  const pid_t self = ::getpid();
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> below = pexamo::test::descendantsOf(self);
    if (below.empty()) return;
    for (const pid_t pid : below) ::kill(pid, SIGKILL);
    if (pexamo::test::Clock::now() >= deadline) {
      std::fprintf(stderr, "pexamo_test_guard: %zu processes the test started were still running\n",
                   below.size());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A private file for GoogleTest's results: in TMPDIR (the run's private
// folder under ./test), else /tmp.
std::filesystem::path resultFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/pexamo-guard-XXXXXX.json";
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long limit = 0;
  long marginSeconds = 0;
  while (first + 1 < argc) {
    if (std::strcmp(argv[first], "--limit") == 0) {
      if (!parseSeconds(argv[first + 1], &limit)) limit = 0;
    } else if (std::strcmp(argv[first], "--margin") == 0) {
      if (!parseSeconds(argv[first + 1], &marginSeconds)) marginSeconds = 0;
    } else {
      break;
    }
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr,
                 "usage: pexamo_test_guard [--limit seconds] [--margin seconds] program "
                 "[arguments...]\n");
    return 2;
  }
  long fromEnvironment = 0;
  if (parseSeconds(std::getenv("PEXAMO_TEST_TIMEOUT"), &fromEnvironment)) limit = fromEnvironment;
  char** const program = argv + first;
  // A listing is no test: the build's own limit on it holds.
  bool listing = false;
  for (char** arg = program; *arg != nullptr; ++arg) {
    listing = listing || std::strcmp(*arg, "--gtest_list_tests") == 0;
  }
  if (limit <= 0 || listing) {
    ::execv(program[0], program);
    std::fprintf(stderr, "pexamo_test_guard: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    return 127;
  }

  // Whatever the program leaves behind comes to the guard, not to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::filesystem::path results = resultFile();
  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "pexamo_test_guard: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    // The program ends with the guard, however the guard ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    // The program may check that it runs guarded (a test of the suite's set-up).
    const std::string guardPid = std::to_string(guard);
    ::setenv("PEXAMO_TEST_GUARD_PID", guardPid.c_str(), 1);
    if (!results.empty()) ::setenv("GTEST_OUTPUT", ("json:" + results.string()).c_str(), 1);
    ::execv(program[0], program);
    std::fprintf(stderr, "pexamo_test_guard: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    ::_exit(127);
  }

  const auto start = pexamo::test::Clock::now();
  const std::chrono::seconds whole(limit);
  const std::chrono::seconds margin =
      marginSeconds > 0 && marginSeconds < limit ? std::chrono::seconds(marginSeconds)
                                                 : marginFor(whole);
  pexamo::test::WaitOptions options;
  options.bound = whole - margin;
  options.what = std::string("the test program ") + program[0] + " (CTest stops it at " +
                 std::to_string(limit) + " s)";
  options.stacksDeadline = start + whole - std::min(kEndReserve, margin / 2);
  // Each part goes out as soon as it is taken: should CTest stop the guard
  // after all, what it printed stands.
  options.onReportPart = [first = true](const std::string& part) mutable {
    std::fflush(stdout);
    std::fflush(stderr);
    std::fprintf(stderr, "%s%s", first ? "\npexamo_test_guard: " : "", part.c_str());
    std::fflush(stderr);
    first = false;
  };
  // Processes handed to the guard when their parent ended are reaped as they
  // end, so that a test that leaves many behind does not fill the process
  // table with zombies. The program itself is left to the wait.
  options.meanwhile = [child] {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
          info.si_pid == child) {
        break;
      }
      ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const pexamo::test::ChildWait end = pexamo::test::waitForChild(child, options);
  // Until just before CTest's limit, and for a moment even past it: a round
  // that finds processes forked during the one before must come.
  killEverythingBelow(std::max(start + whole - std::chrono::seconds(1),
                               pexamo::test::Clock::now() + std::chrono::seconds(2)));
  const bool skipped = !results.empty() && !end.hung && WIFEXITED(end.waitStatus) &&
                       WEXITSTATUS(end.waitStatus) == 0 && everyTestSkipped(results);
  if (!results.empty()) {
    std::error_code ignored;
    std::filesystem::remove(results, ignored);
  }
  if (end.hung) return 1;
  if (skipped) return kSkipped;
  if (WIFEXITED(end.waitStatus)) {
    if (WEXITSTATUS(end.waitStatus) == kSkipped) {
      std::fprintf(stderr,
                   "pexamo_test_guard: %s exited with %d, the status that marks a skipped test; "
                   "only the guard says a test skipped (from GoogleTest's results)\n",
                   program[0], kSkipped);
      return 1;
    }
    return WEXITSTATUS(end.waitStatus);
  }
  if (WIFSIGNALED(end.waitStatus)) endAsBySignal(WTERMSIG(end.waitStatus));
  return 1;
}
