// A library thread starts with the host's asynchronous signals blocked and
// the processor's faults (and the parking signal, once chosen) open, names
// itself, and still knows what the host thread that led to it blocks.
#include "platform/dispatch/library_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <string>

namespace {

struct Seen {
  sigset_t mask;
  sigset_t host;
  std::string name;
};

Seen seenOnALibraryThread(int parking) {
  platform::setParkingSignal(parking);
  Seen seen{};
  platform::startLibraryThread("a-long-library-thread-name", [&seen] {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &seen.mask);
    platform::hostSignalMask(&seen.host);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.name = name;
  }).join();
  platform::setParkingSignal(0);
  return seen;
}

TEST(LibraryThreadTest, BlocksTheHostsSignalsButNotTheFaultsOrTheParkingSignal) {
  // The host thread blocks one real-time signal and nothing else.
  sigset_t hostBlocks;
  ::sigemptyset(&hostBlocks);
  ::sigaddset(&hostBlocks, SIGRTMAX);
  sigset_t saved;
  ::pthread_sigmask(SIG_SETMASK, &hostBlocks, &saved);
  const int parking = SIGRTMAX - 1;
  const Seen seen = seenOnALibraryThread(parking);
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &saved, &after);

  for (const int signal :
       {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(::sigismember(&seen.mask, signal), 1) << sigabbrev_np(signal);
  }
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, parking}) {
    EXPECT_EQ(::sigismember(&seen.mask, signal), 0) << signal;
  }
  EXPECT_EQ(seen.name, "a-long-library-");  // the first 15 bytes
  // What the host thread blocks, not what the library thread does.
  EXPECT_EQ(::sigismember(&seen.host, SIGRTMAX), 1);
  EXPECT_EQ(::sigismember(&seen.host, SIGTERM), 0);
  // The creator's mask is as it was.
  EXPECT_EQ(::sigismember(&after, SIGRTMAX), 1);
  EXPECT_EQ(::sigismember(&after, SIGTERM), 0);
}

}  // namespace
