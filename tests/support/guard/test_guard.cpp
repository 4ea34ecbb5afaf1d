// Runs one test program and waits for it with a bound a fixed margin under
// the time CTest allows the test. A program that is still running at the bound
// fails with the stacks of each of its threads and of every process it
// started, and is killed; CTest's own timeout, which stops it without a
// word, is then only the last resort. Every test binary of the suite runs
// through it (its CROSSCOMPILING_EMULATOR, set by pexamo_add_test), so a
// hang anywhere in a test, in a wait that has no bound of its own too, says
// where it stood.
//
//   pexamo_test_guard [--limit seconds] [--margin seconds] program [arguments...]
//
// --margin replaces the guard's own margin (its tests use it).
// The limit is CTest's timeout for the test; PEXAMO_TEST_TIMEOUT in the
// environment, where a CTest entry sets it, takes its place (an entry that
// runs some of a binary's tests with a time of its own). Without a limit,
// and for the listing of a binary's tests at build time, the program simply
// replaces the guard. Otherwise the guard ends as the program did: with its
// exit status, or by its signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "pexamo_test_guard: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    // The program may check that it runs guarded (a test of the suite's set-up).
    const std::string guardPid = std::to_string(::getppid());
    ::setenv("PEXAMO_TEST_GUARD_PID", guardPid.c_str(), 1);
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
    std::fprintf(stderr, "%s%s", first ? "\npexamo_test_guard: " : "", part.c_str());
    std::fflush(stderr);
    first = false;
  };
  const pexamo::test::ChildWait end = pexamo::test::waitForChild(child, options);
  if (end.hung) return 1;
  if (WIFEXITED(end.waitStatus)) return WEXITSTATUS(end.waitStatus);
  if (WIFSIGNALED(end.waitStatus)) endAsBySignal(WTERMSIG(end.waitStatus));
  return 1;
}
