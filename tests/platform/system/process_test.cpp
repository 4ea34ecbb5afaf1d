#include "platform/system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/system/bundle.h"
#include "platform/system/hardware.h"
#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::runInChild;

// Writes to a pipe whose reader is gone: 0 when the write failed with EPIPE.
// Without SIGPIPE ignored the process dies in the write.
int writeToClosedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return 10;
  ::close(fds[0]);
  const ssize_t n = ::write(fds[1], "x", 1);
  const int error = errno;
  ::close(fds[1]);
  return (n == -1 && error == EPIPE) ? 0 : 11;
}

bool sigpipeIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The disposition is process-wide and set once per process, so each case runs
// in a child that starts from the default disposition; this process never calls it.
TEST(IgnoreSigpipe, AWriteToAClosedPipeFailsWithEpipeAndTheProcessLives) {
  const auto status = runInChild([] {
    ::signal(SIGPIPE, SIG_DFL);
    ignoreSigpipe();
    if (!sigpipeIgnored()) return 1;
    return writeToClosedPipe();
  });
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IgnoreSigpipe, WithoutItTheWriteKillsTheProcess) {
  // Shows that the case above would catch a missing call.
  const auto status = runInChild([] {
    ::signal(SIGPIPE, SIG_DFL);
    return writeToClosedPipe();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(IgnoreSigpipe, IsIdempotentAndSafeFromManyThreads) {
  const auto status = runInChild([] {
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([i] {
        for (int j = 0; j < 100; ++j) (i % 2 == 0) ? ignoreSigpipe() : installProcessDefaults();
      });
    }
    for (auto& t : threads) t.join();
    if (!sigpipeIgnored()) return 1;
    installProcessDefaults();
    if (!sigpipeIgnored()) return 2;
    return writeToClosedPipe();
  });
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessFacts, DescribeThisProcess) {
  EXPECT_EQ(processId(), ::getpid());
  EXPECT_EQ(parentProcessId(), ::getppid());
  EXPECT_EQ(processName(), "test_platform_system");
  EXPECT_EQ(executablePath().filename(), "test_platform_system");

  const auto now = std::chrono::system_clock::now();
  const auto started = processStartTime();
  EXPECT_LE(started, now + std::chrono::seconds(2));
  EXPECT_GE(started, bootTime() - std::chrono::seconds(2));
  // A child starts no earlier than its parent, and not in the future.
  const auto status = runInChild([&] {
    const auto childStarted = processStartTime();
    return childStarted >= started &&
                   childStarted <= std::chrono::system_clock::now() + std::chrono::seconds(2)
               ? 0
               : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessFacts, SeeAnAttachedTracer) {
  // A child that asks to be traced has its parent as tracer (no attach
  // permission needed). Exit codes: 0 traced and seen, 1 not seen, 77 refused.
  const auto traced = runInChild([] {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 77;
    return isDebuggerAttached() ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(traced)) << traced;
  if (WEXITSTATUS(traced) == 77) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_EQ(WEXITSTATUS(traced), 0);

  const auto untraced = runInChild([] { return isDebuggerAttached() ? 1 : 0; });
  EXPECT_TRUE(WIFEXITED(untraced) && WEXITSTATUS(untraced) == 0);
}

}  // namespace
}  // namespace platform::system
