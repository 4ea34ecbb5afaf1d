// Runs one test program and waits for it with a bound a little under the
// time CTest allows the test. A program that is still running at the bound
// fails with the stacks of each of its threads and of every process it
// started, and is killed; CTest's own timeout, which stops it without a
// word, is then only the last resort. Every test binary of the suite runs
// through it (its CROSSCOMPILING_EMULATOR, set by pexamo_add_test), so a
// hang anywhere in a test, in a wait that has no bound of its own too, says
// where it stood.
//
//   pexamo_test_guard [--limit seconds] program [arguments...]
//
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

// How long the program may run before its stacks are taken: what is left of
// CTest's limit must hold the debugger's walks of the program and of its
// children (usually a few seconds each, at most kStacksLimit).
std::chrono::seconds boundFor(std::chrono::seconds limit) {
  const auto margin = std::min(limit / 2, std::chrono::seconds(60));
  return limit - margin;
}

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
  if (argc > 2 && std::strcmp(argv[1], "--limit") == 0) {
    if (!parseSeconds(argv[2], &limit)) limit = 0;
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: pexamo_test_guard [--limit seconds] program [arguments...]\n");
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
    ::execv(program[0], program);
    std::fprintf(stderr, "pexamo_test_guard: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    ::_exit(127);
  }

  pexamo::test::WaitOptions options;
  options.bound = boundFor(std::chrono::seconds(limit));
  options.what = std::string("the test program ") + program[0] + " (CTest stops it at " +
                 std::to_string(limit) + " s)";
  const pexamo::test::ChildWait end = pexamo::test::waitForChild(child, options);
  if (end.hung) {
    std::fflush(stdout);
    std::fprintf(stderr, "\npexamo_test_guard: %s\n", end.report.c_str());
    return 1;
  }
  if (WIFEXITED(end.waitStatus)) return WEXITSTATUS(end.waitStatus);
  if (WIFSIGNALED(end.waitStatus)) endAsBySignal(WTERMSIG(end.waitStatus));
  return 1;
}
