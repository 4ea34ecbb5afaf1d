// Waits on a child process or on a thread of the test, with a bound. A wait
// that reaches its bound reports where each thread of the waited-for process
// stood (a debugger's backtrace of every thread, and the kernel's view of
// each), so that a hang fails its test with something to go on long before
// CTest's own timeout stops the whole binary without a word.
//
// A child that hangs is killed and reaped, and the test goes on failing. A
// thread of the test process that hangs cannot be stopped and may hold the
// test's locals, so the test fails with the stacks of the whole process and
// the process ends there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace pexamo::test {

// The bound of a wait whose caller names none: well below CTest's timeout of
// 120 s for a test, and below the test guard's bound (90 s there).
inline constexpr Clock::duration kDefaultWaitBound = std::chrono::seconds(60);
// How long the debugger may take to attach and walk every thread.
inline constexpr Clock::duration kStacksLimit = std::chrono::seconds(40);

// Where each thread of process `pid` stands now: gdb's backtrace of all its
// threads (attached in batch mode, then detached, so the process goes on),
// followed by each thread's name, state and kernel wait channel from /proc.
// Works on this process's own pid too. Never throws; callable from any thread.
// The debugger gets at most `limit` (kStacksLimit when longer); the /proc view
// is always added.
std::string threadStacks(pid_t pid, Clock::duration limit = kStacksLimit);

// The processes whose parent is `pid`, their children, and so on (read from
// /proc; a process that ends meanwhile is left out).
std::vector<pid_t> descendantsOf(pid_t pid);

// What a file holds, as far as it could be read: empty when it cannot be
// opened; never throws (a /proc file of a process that is reaped meanwhile
// stops reading with ESRCH).
std::string wholeFile(const std::filesystem::path& path);

struct WaitOptions {
  Clock::duration bound = kDefaultWaitBound;
  // Names what is waited for in the report ("the exit child").
  std::string what;
  // Runs between looks at the child (it may pump the main queue); it must
  // return within a few milliseconds.
  std::function<void()> meanwhile;
  // False leaves the stacks out of the report: for a loop of many children
  // that wants them for the first one that hangs only.
  bool takeStacks = true;
  // Also the stacks of the child's own children, and theirs: a child that
  // hangs is often waiting on one of its own.
  bool withDescendants = true;
  // When set, the stack walks end by then (each gets what is left of it, at
  // most kStacksLimit), and a process reached later is named without its
  // stacks: for a caller that must have the report before a limit of its own.
  std::optional<Clock::time_point> stacksDeadline;
  // When set, gets each part of the report as soon as it is taken (the
  // headline, then the stacks of each process), so that a caller stopped
  // meanwhile has already said what it had. The report still holds it all.
  std::function<void(const std::string&)> onReportPart;
};

// How a waited-for child ended.
struct ChildWait {
  ExitStatus status;   // when it hung: the SIGKILL that ended it
  int waitStatus = 0;  // as waitpid gave it, for the W* macros
  bool hung = false;
  // When it hung: what was waited for, the bound, and threadStacks() of the
  // child taken at the bound, before it was killed.
  std::string report;

  bool exitedWith(int code) const { return !hung && status.exited() && status.code == code; }
  bool succeeded() const { return exitedWith(0); }
  // The report when it hung, else how it ended.
  std::string describe() const { return hung ? report : status.describe(); }
};

// Waits for `child`, a child process of this process (a fork, or a pid from
// posix_spawn), and reaps it. At the bound, takes the child's stacks, kills it
// and the processes it started with SIGKILL, and reaps it. Only the process
// that forked the child may call.
ChildWait waitForChild(pid_t child, const WaitOptions& options = {});

// The same for a Process: at the bound its whole process group is killed.
ChildWait waitForChild(Process& child, const WaitOptions& options = {});

// Fails the running test with `what`, the bound and the stacks of every thread
// of this process, then ends the process with status 1: for a thread that did
// not end, which nothing can stop and which may still use the test's locals.
[[noreturn]] void failHungThread(std::string_view what, Clock::duration bound);

// Joins `thread` (if joinable). When it has not ended within `bound`, see
// failHungThread().
void joinWithin(std::thread& thread, Clock::duration bound = kDefaultWaitBound,
                std::string_view what = "a thread of the test");

// For a thread started only to be joined: joinWithin(std::thread([&] {...})).
inline void joinWithin(std::thread&& thread, Clock::duration bound = kDefaultWaitBound,
                       std::string_view what = "a thread of the test") {
  joinWithin(thread, bound, what);
}

// Joins every joinable thread, all within one bound.
void joinAllWithin(std::span<std::thread> threads, Clock::duration bound = kDefaultWaitBound,
                   std::string_view what = "the test's threads");

// Waits until `future` is ready. When it is not within `bound`, see
// failHungThread().
template <typename T>
void awaitWithin(const std::future<T>& future, Clock::duration bound = kDefaultWaitBound,
                 std::string_view what = "a future of the test") {
  if (future.wait_for(bound) != std::future_status::ready) failHungThread(what, bound);
}

// awaitWithin(), then get().
template <typename T>
T getWithin(std::future<T>& future, Clock::duration bound = kDefaultWaitBound,
            std::string_view what = "a future of the test") {
  awaitWithin(future, bound, what);
  return future.get();
}

}  // namespace pexamo::test
