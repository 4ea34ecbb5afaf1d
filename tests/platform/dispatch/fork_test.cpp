#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using namespace testing;

#if !defined(PEXAMO_TSAN)
// True once every thread but the caller sleeps. The sanitizer's allocator of
// this compiler is not locked across fork: a thread still freeing a finished
// job at the fork would leave the child's allocator locked for ever.
bool othersAsleep() {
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

bool waitForOthersAsleep() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (othersAsleep()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What a forked child (a crash handler's helper, a fast death test) does with
// queues: everything runs on threads started in the child.
int useQueuesInChild() {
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
  if (!group.waitFor(kLong)) return 2;
  return ran == 10 ? 0 : 3;
}
#endif

TEST(ForkTest, ChildStartsItsOwnThreads) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a threaded process";
#else
  // Make the parent's pool, watchdog and timer thread exist and sit waiting.
  Group group;
  for (int i = 0; i < 16; ++i) group.async(Queue::global(), [] {});
  Semaphore fired;
  Queue::global()->asyncAfter(1ms, [&] { fired.signal(); });
  ASSERT_TRUE(group.waitFor(kLong));
  ASSERT_TRUE(fired.waitFor(kLong));
  Queue::global()->asyncAfter(kLong, [] {});  // the timer thread waits at the fork
  ASSERT_TRUE(waitForOthersAsleep());

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(useQueuesInChild());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// The forking thread is the child's main thread, whatever it was in the
// parent, and asked before the fork or not.
TEST(ForkTest, TheForkingThreadIsTheChildsMainThread) {
  ASSERT_TRUE(mainqueue::isMainThread());
  int status = -1;
  std::thread([&] {
    if (mainqueue::isMainThread()) return;  // status stays -1
    const pid_t child = ::fork();
    if (child == 0) ::_exit(mainqueue::isMainThread() ? 0 : 1);
    if (child == -1 || ::waitpid(child, &status, 0) != child) status = -2;
  }).join();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(mainqueue::isMainThread());
}

}  // namespace
}  // namespace platform::dispatch
