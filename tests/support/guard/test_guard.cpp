// Runs one test program and waits for it with a bound a fixed margin under
// the time CTest allows the test. A program that is still running at the bound
// fails with the stacks of each of its threads and of every process it
// started, and is killed; CTest's own timeout, which stops it without a
// word, is then only the last resort. Every entry of the suite runs through
// it (the launcher of each test binary, set by pexamo_add_test; the guarded
// command of pexamo_add_guarded_test), so a hang anywhere in a test, in a
// wait that has no bound of its own too, says where it stood.
//
//   pexamo_test_guard [--limit seconds] [--margin seconds] [--plain] program [arguments...]
//
// --margin replaces the guard's own margin (its tests use it). --plain: the
// program is no GoogleTest program, its exit status alone says how it ended.
// The limit is CTest's timeout for the test; PEXAMO_TEST_TIMEOUT in the
// environment, where a CTest entry sets it, takes its place (an entry that
// runs some of a binary's tests with a time of its own). Without a limit,
// and for the listing of a binary's tests at build time, the program simply
// replaces the guard.
//
// How the guard ends is how CTest counts the test:
// - A GoogleTest program that exits 0 passes only when its own result file
//   (which the guard has it write) says that it ran tests: one that wrote
//   none, or ran none (a filter, shard or part that selects nothing in this
//   build), fails, and so does one whose filter holds a pattern that matches
//   none of its tests (a test renamed, or compiled out in this build).
// - Such a program that ran tests and skipped every one of them (read from
//   the result file, never from what the program prints: a failing test may
//   quote a child's skip line) ends the guard with kSkipped, the entries'
//   SKIP_RETURN_CODE. A program that skipped and then did not exit, or exited
//   otherwise, fails.
// - A program that exits with kSkipped itself fails: only the guard says a
//   test skipped.
// - A program that leaves processes running when it ends fails, each of them
//   named (pid and command line): a test, or the product under it, that
//   leaks helper processes is at fault.
// - Otherwise the guard ends with the program's exit status, or by its
//   signal.
//
// With PEXAMO_TEST_TIMES naming a file, the guard appends the entry's wall
// and processor time to it (recordTimes).
//
// Nothing the program started outlives the guard while the guard can act:
// it is the subreaper of everything below it (a process whose parent ends
// is handed to the guard, not to init, sessions of their own too), and once
// the program has ended, or has been killed at the bound, every process
// still below the guard is killed and reaped, those forked meanwhile too.
// A guard ended by SIGTERM, SIGINT or SIGHUP does the same before it ends by
// that signal. A guard killed outright (SIGKILL) can do nothing: the kernel
// sends its program SIGKILL (its parent-death signal), and whatever else runs
// below it is handed to the nearest subreaper above, or init, and runs on.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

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
// How long processes still below the guard when the program has ended get to
// end by themselves before they count as left behind: one the test killed
// just before it ended may still be tearing down (a sanitized process frees
// gigabytes of mappings). A passing test loses none of it.
constexpr std::chrono::seconds kLeftoverGrace{5};

// The exit status that tells CTest a test skipped (SKIP_RETURN_CODE of every
// entry, cmake/PexamoTesting.cmake).
constexpr int kSkipped = 77;

std::chrono::seconds marginFor(std::chrono::seconds limit) {
  return std::min(limit / 2, kMargin);
}

[[noreturn]] void endAsBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal that does not end a process by default
}

bool parseSeconds(const char* text, long* seconds) {
  if (text == nullptr) return false;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), *seconds);
  return error == std::errc() && end == view.data() + view.size() && *seconds > 0;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// GoogleTest's wildcards: '*' any text, '?' one character.
bool wildcardMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (wildcardMatches(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
         wildcardMatches(pattern.substr(1), name.substr(1));
}

// What GoogleTest's result file says of a run.
struct Results {
  bool written = false;  // a result file GoogleTest wrote
  bool failed = false;
  int ran = 0;
  int skipped = 0;
  // Every test the file names (ran, or selected and disabled), as a filter
  // names it (Suite.Name; Prefix/Suite.Name/0).
  std::vector<std::string> selected;
};

// A missing or unreadable file (a program that did not get as far) is a
// file not written.
Results readResults(const std::filesystem::path& path) {
  Results results;
  std::ifstream in(path);
  if (!in) return results;
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return results;
  const auto suites = json.find("testsuites");
  if (suites == json.end() || !suites->is_array()) return results;
  results.written = true;
  results.failed = json.value("failures", 0) != 0 || json.value("errors", 0) != 0;
  for (const auto& suite : *suites) {
    const auto cases = suite.find("testsuite");
    if (cases == suite.end() || !cases->is_array()) continue;
    for (const auto& test : *cases) {
      if (!test.is_object()) continue;
      results.selected.push_back(test.value("classname", "") + "." + test.value("name", ""));
      if (test.value("status", "") != "RUN") continue;
      ++results.ran;
      if (test.contains("failures")) results.failed = true;
      if (test.value("result", "") == "SKIPPED") ++results.skipped;
    }
  }
  return results;
}

// The tests a GoogleTest listing (--gtest_list_tests) names.
std::vector<std::string> listedTests(const std::string& listing) {
  std::vector<std::string> names;
  std::string suite;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(" #"));
    if (name.empty()) continue;
    if (name.rfind("  ", 0) == 0) {
      names.push_back(suite + name.substr(name.find_first_not_of(' ')));
    } else if (name.back() == '.') {
      suite = name;
    }
  }
  return names;
}

// The GoogleTest filter the program runs under: the last --gtest_filter of
// its command line, else GTEST_FILTER ("*" when neither).
std::string filterOf(char** program) {
  std::optional<std::string> filter;
  constexpr std::string_view kFlag = "--gtest_filter=";
  for (char** arg = program + 1; *arg != nullptr; ++arg) {
    if (std::string_view(*arg).substr(0, kFlag.size()) == kFlag) filter = *arg + kFlag.size();
  }
  if (!filter) {
    const char* variable = std::getenv("GTEST_FILTER");
    filter = variable != nullptr ? variable : "*";
  }
  return *filter;
}

// The entry as CTest names it where it said so (PEXAMO_TEST_ENTRY), else the
// program with its filter.
std::string entryName(char** program) {
  if (const char* entry = std::getenv("PEXAMO_TEST_ENTRY"); entry != nullptr && *entry != '\0') {
    return entry;
  }
  return std::string(program[0]) + " (filter " + filterOf(program) + ")";
}

// The positive patterns of the filter that match none of `tests`.
std::vector<std::string> patternsMatchingNothing(const std::string& filter,
                                                 const std::vector<std::string>& tests) {
  std::vector<std::string> unmatched;
  for (const std::string& pattern : split(filter.substr(0, filter.find('-')), ':')) {
    if (pattern.empty()) continue;
    const bool matches = std::any_of(tests.begin(), tests.end(), [&](const std::string& test) {
      return wildcardMatches(pattern, test);
    });
    if (!matches) unmatched.push_back(pattern);
  }
  return unmatched;
}

// Why a GoogleTest program that exited 0 did not pass (empty when it did):
// it wrote no results, ran no test, or its filter names no test. A shard
// sees only its own tests, so its filter is checked against the whole
// binary's list, taken from the program itself.
std::string whyNoTestsRan(char** program, const Results& results,
                          pexamo::test::Clock::time_point deadline) {
  const std::string entry = entryName(program);
  if (!results.written)
    return entry + " wrote no GoogleTest results (it ended before its tests did)";
  if (results.ran == 0) return entry + " ran no test";
  const std::string filter = filterOf(program);
  const std::string positive = filter.substr(0, filter.find('-'));
  if (positive.empty() || positive == "*") return {};
  std::vector<std::string> tests = results.selected;
  const char* shards = std::getenv("GTEST_TOTAL_SHARDS");
  if (shards != nullptr && std::string_view(shards) != "1") {
    std::vector<std::string> argv;
    for (char** arg = program; *arg != nullptr; ++arg) argv.emplace_back(*arg);
    argv.emplace_back("--gtest_list_tests");
    const auto left =
        std::max<pexamo::test::Clock::duration>(deadline - pexamo::test::Clock::now(), 1s);
    const pexamo::test::CommandResult listing =
        pexamo::test::runCommand(argv, {},
                                 {.environment = {{"GTEST_TOTAL_SHARDS", std::nullopt},
                                                  {"GTEST_SHARD_INDEX", std::nullopt},
                                                  {"GTEST_OUTPUT", std::nullopt}},
                                  .timeout = left});
    if (listing.exitCode != 0) {
      return entry + ": its tests could not be listed: " + listing.stdoutText + listing.stderrText;
    }
    tests = listedTests(listing.stdoutText);
  }
  std::string why;
  for (const std::string& pattern : patternsMatchingNothing(filter, tests)) {
    why += (why.empty() ? entry + ": " : std::string("; ")) + "the pattern '" + pattern +
           "' of its filter matches no test of the program";
  }
  return why;
}

// A process below the guard that still runs (a zombie has ended).
struct Running {
  pid_t pid;
  std::string commandLine;
};

std::string commandLineOf(pid_t pid) {
  std::string text = pexamo::test::wholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool hasEnded(pid_t pid) {
  // Empty for a process that is gone, reaped by its own parent meanwhile.
  const std::string stat = pexamo::test::wholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

std::vector<Running> runningBelow(pid_t self) {
  std::vector<Running> running;
  for (const pid_t pid : pexamo::test::descendantsOf(self)) {
    if (!hasEnded(pid)) running.push_back({pid, commandLineOf(pid)});
  }
  return running;
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The processes below the guard that still run once `grace` has passed (or
// `deadline`, when sooner), reaping those handed to it as they end. Returns
// as soon as none is left.
std::vector<Running> leftBehind(pexamo::test::Clock::time_point deadline) {
  const pid_t self = ::getpid();
  for (;;) {
    reapAll();
    std::vector<Running> running = runningBelow(self);
    if (running.empty() || pexamo::test::Clock::now() >= deadline) return running;
    std::this_thread::sleep_for(10ms);
  }
}

// Kills every process below the guard and reaps it, round after round, until
// none is left or `deadline` passes (a process stuck in the kernel may not go
// at once); a deadline already past still gets one round. The guard being
// their subreaper, a process whose parent died meanwhile is among them, and
// one forked during a round is found by the next. Returns those left.
std::vector<Running> killEverythingBelow(pexamo::test::Clock::time_point deadline) {
  const pid_t self = ::getpid();
  for (;;) {
    reapAll();
    const std::vector<Running> below = runningBelow(self);
    if (below.empty()) return below;
    for (const Running& process : below) ::kill(process.pid, SIGKILL);
    if (pexamo::test::Clock::now() >= deadline) return below;
    std::this_thread::sleep_for(5ms);
  }
}

void printProcesses(const char* what, const std::vector<Running>& processes) {
  std::fprintf(stderr, "pexamo_test_guard: %s %zu process%s:\n", what, processes.size(),
               processes.size() == 1 ? "" : "es");
  for (const Running& process : processes) {
    std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(process.pid),
                 process.commandLine.c_str());
  }
}

// The signals that end the guard as a terminal, a session or a supervisor
// ends a program: handled by a thread of their own, which ends everything
// below the guard before the guard ends by the same signal.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Who ends the guard: the main thread once it has its verdict, or the signal
// thread once an ending signal came, whichever is first; the other one never
// ends it. (The signal thread kills the program, so the main thread's wait
// then sees the program killed by SIGKILL, which it would pass on as its own
// end.)
enum class Ender { none, verdict, signal };
std::atomic<Ender> g_ender{Ender::none};

bool takeTheEnd(Ender who) {
  Ender none = Ender::none;
  return g_ender.compare_exchange_strong(none, who);
}

void endWithEverythingBelowOnSignal(sigset_t signals) {
  std::thread([signals] {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    // The main thread has its verdict and is ending the guard with it.
    if (!takeTheEnd(Ender::signal)) return;
    std::fprintf(stderr, "pexamo_test_guard: ended by signal %d, with every process below it\n",
                 signal);
    const std::vector<Running> left = killEverythingBelow(pexamo::test::Clock::now() + kEndReserve);
    if (!left.empty()) printProcesses("could not end", left);
    endAsBySignal(signal);
  }).detach();
}

// A private file for GoogleTest's results: in TMPDIR (the run's private
// folder under ./test), else /tmp.
std::filesystem::path resultFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pexamo-guard-XXXXXX.json";
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

// With PEXAMO_TEST_TIMES naming a file, one line is appended to it for the
// entry: its name, its wall time and the processor time (user and system,
// all threads) of the program and of everything below it that the guard
// reaped, tab-separated. CI sums a suite's lines to show where its time
// goes.
void recordTimes(char** program, pexamo::test::Clock::time_point start) {
  const char* path = std::getenv("PEXAMO_TEST_TIMES");
  if (path == nullptr || *path == '\0') return;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  const double wall =
      std::chrono::duration<double>(pexamo::test::Clock::now() - start).count();
  std::string name = entryName(program);
  std::replace(name.begin(), name.end(), '\t', ' ');
  std::replace(name.begin(), name.end(), '\n', ' ');
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "\t%.2f\t%.2f\n", wall,
                seconds(usage.ru_utime) + seconds(usage.ru_stime));
  const std::string line = name + numbers;
  // One write with O_APPEND: lines of entries that end at once stay whole.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long limit = 0;
  long marginSeconds = 0;
  bool plain = false;
  while (first < argc) {
    if (std::strcmp(argv[first], "--plain") == 0) {
      plain = true;
      first += 1;
      continue;
    }
    if (first + 1 >= argc) break;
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
                 "usage: pexamo_test_guard [--limit seconds] [--margin seconds] [--plain] program "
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
  const sigset_t ending = endingSignals();
  sigset_t unblocked;
  ::pthread_sigmask(SIG_BLOCK, &ending, &unblocked);
  const std::filesystem::path results = plain ? std::filesystem::path() : resultFile();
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
    ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    // The program may check that it runs guarded (a test of the suite's set-up).
    const std::string guardPid = std::to_string(guard);
    ::setenv("PEXAMO_TEST_GUARD_PID", guardPid.c_str(), 1);
    if (!results.empty()) ::setenv("GTEST_OUTPUT", ("json:" + results.string()).c_str(), 1);
    // A guard the program runs in turn (the guard's own tests) is counted in
    // this one's times, not again on its own line.
    ::unsetenv("PEXAMO_TEST_TIMES");
    ::execv(program[0], program);
    std::fprintf(stderr, "pexamo_test_guard: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    ::_exit(127);
  }
  endWithEverythingBelowOnSignal(ending);

  const auto start = pexamo::test::Clock::now();
  const std::chrono::seconds whole(limit);
  const std::chrono::seconds margin = marginSeconds > 0 && marginSeconds < limit
                                          ? std::chrono::seconds(marginSeconds)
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
  const auto lastMoment = start + whole - std::chrono::seconds(1);
  // What still runs once the program has ended was left behind by the test
  // (or the product under it); what runs after a hang is the hang's.
  std::vector<Running> left;
  if (!end.hung) {
    left = leftBehind(std::min(pexamo::test::Clock::now() + kLeftoverGrace, lastMoment));
    if (!left.empty()) printProcesses("the test left behind, running,", left);
  }
  // Until just before CTest's limit, and for a moment even past it: a round
  // that finds processes forked during the one before must come.
  const std::vector<Running> unkillable =
      killEverythingBelow(std::max(lastMoment, pexamo::test::Clock::now() + 2s));
  if (!unkillable.empty()) printProcesses("could not end", unkillable);
  recordTimes(program, start);
  const bool passed = !end.hung && WIFEXITED(end.waitStatus) && WEXITSTATUS(end.waitStatus) == 0;
  std::string why;
  bool skipped = false;
  if (passed && !plain) {
    const Results outcome = readResults(results);
    why = whyNoTestsRan(program, outcome, lastMoment);
    skipped = why.empty() && !outcome.failed && outcome.skipped == outcome.ran;
  }
  if (!results.empty()) {
    std::error_code ignored;
    std::filesystem::remove(results, ignored);
  }
  if (!takeTheEnd(Ender::verdict)) {
    // A signal came first: its thread ends the guard by it.
    for (;;) ::pause();
  }
  if (end.hung) return 1;
  if (!why.empty()) {
    std::fprintf(stderr, "pexamo_test_guard: %s\n", why.c_str());
    return 1;
  }
  if (passed && (!left.empty() || !unkillable.empty())) return 1;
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
