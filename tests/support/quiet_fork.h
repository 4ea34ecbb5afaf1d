// Forking a test process whose other threads stay where the test wants
// them across the fork. Under the sanitizers the child has no renewal of
// the runtime's own allocator locks: a child forked while another thread
// was inside an allocation waits in its first one for good, whatever the
// code under test does. A thread asleep, and not woken, from just before
// the fork to just after it held none of them.
//
// The child is forked, then told by the parent whether the fork counts; a
// fork that does not ends its child at once and is tried again.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pexamo::test {

struct ThreadSleep {
  char state = '?';
  long voluntary = -1;
  long involuntary = -1;
  bool operator==(const ThreadSleep&) const = default;
};

inline ThreadSleep sleepOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  ThreadSleep sleep;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) sleep.state = line[7];
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      sleep.voluntary = std::stol(line.substr(24));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      sleep.involuntary = std::stol(line.substr(27));
    }
  }
  return sleep;
}

// Every thread of this process but the calling one, by id.
inline std::vector<pid_t> otherThreads() {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t thread = std::stoi(entry.path().filename().string());
    if (thread != self) threads.push_back(thread);
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

// Forks until a fork counts: every other thread of this process, listed
// anew at each try, asleep just before the fork and just after it with no
// switch of either kind between (it slept through), and the same threads
// there after it (a thread started meanwhile, a worker of a pool say, may
// have been inside an allocation). Runs `body` in that child, bounded by an
// alarm of `boundSeconds` (only a child that hangs meets it), and returns
// its exit code, or 128 plus the signal that ended it; -1 when forking
// fails or no fork counted within `searchBound` (which only a failing run
// reaches).
inline int inChildForkedQuietly(
    const std::function<int()>& body, unsigned boundSeconds,
    std::chrono::steady_clock::duration searchBound = std::chrono::seconds(200)) {
  constexpr int kNotCounted = 125;
  std::vector<ThreadSleep> before;
  const auto deadline = std::chrono::steady_clock::now() + searchBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<pid_t> watched = otherThreads();
    before.assign(watched.size(), ThreadSleep{});
    bool asleep = true;
    for (std::size_t i = 0; i < watched.size() && asleep; ++i) {
      before[i] = sleepOf(watched[i]);
      asleep = before[i].state == 'S';
    }
    if (!asleep) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    int verdict[2];
    if (::pipe2(verdict, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::close(verdict[1]);
      char go = 0;
      while (::read(verdict[0], &go, 1) < 0 && errno == EINTR) {
      }
      if (go != 'y') ::_exit(kNotCounted);
      ::alarm(boundSeconds);
      ::_exit(body());
    }
    ::close(verdict[0]);
    bool slept = true;
    for (std::size_t i = 0; i < watched.size() && slept; ++i)
      slept = sleepOf(watched[i]) == before[i];
    slept = slept && otherThreads() == watched;
    const char go = slept ? 'y' : 'n';
    while (::write(verdict[1], &go, 1) < 0 && errno == EINTR) {
    }
    ::close(verdict[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    if (slept) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace pexamo::test
