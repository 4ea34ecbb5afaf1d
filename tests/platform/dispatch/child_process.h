// Forked children of the dispatch tests: waiting for one with a time limit, so
// that a child that hangs fails its test instead of stopping the run, and
// what a child does with the layer.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"
#include "tests/support/bounded_wait.h"

namespace platform::dispatch::testing {

// How a child ended, as waitpid tells, or that it did not end in time (and
// then where its threads stood).
struct ChildEnd {
  bool hung = false;
  int status = 0;
  std::string report;

  bool exitedWith(int code) const {
    return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
  std::string describe() const {
    if (hung) return "hung: " + report;
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
  }
};

// Waits for `child` to end. One that has not ended after `limit` is killed,
// reaped and reported as hung, with its stacks unless `takeStacks` is false.
// `meanwhile` runs between looks (it may pump the main queue) and must return
// within a few milliseconds.
inline ChildEnd waitForChild(pid_t child, Clock::duration limit,
                             const std::function<void()>& meanwhile = {}, bool takeStacks = true) {
  const auto end = pexamo::test::waitForChild(
      child, {.bound = limit, .meanwhile = meanwhile, .takeStacks = takeStacks});
  return {end.hung, end.waitStatus, end.report};
}

// True once every thread but the caller sleeps. The sanitizer's allocator of
// this compiler is not locked across fork: a thread still freeing a finished
// job at the fork would leave the child's allocator locked for ever.
inline bool othersAsleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // gone meanwhile
    if (line[close + 2] != 'S') return false;
  }
  return true;
}

inline bool waitForOthersAsleep() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (othersAsleep()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What a forked child (a crash handler's helper, a fast death test) does with
// queues: everything runs on threads started in the child. Returns 0, or the
// exit code of the step that failed.
inline int useQueuesInChild(Clock::duration wait = kLong) {
  const auto queue = Queue::makeSerial("child");
  Group group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) group.async(Queue::global(), [&] { ++ran; });
  group.async(queue, [&] { ++ran; });
  group.enter();
  queue->asyncAfter(1ms, [&] {
    ++ran;
    group.leave();
  });
  if (!group.waitFor(wait)) return 2;
  return ran == 10 ? 0 : 3;
}

// The forking thread is the child's main thread: it pumps the main queue.
inline int useMainQueueInChild(Clock::duration wait = kLong) {
  if (!mainqueue::isMainThread()) return 4;
  const auto ran = std::make_shared<std::atomic_bool>(false);
  Queue::main()->async([ran] { *ran = true; });
  return mainqueue::runUntil([ran] { return ran->load(); }, wait) ? 0 : 5;
}

}  // namespace platform::dispatch::testing
