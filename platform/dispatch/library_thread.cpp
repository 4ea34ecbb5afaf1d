/*
 * Builds the signal mask library threads start with and lets a parking signal chosen later reach
 * threads already running. A thread can change its own mask but not another's, so
 * setParkingSignal() publishes the choice and calls the registered nudges; the woken threads then
 * adjust themselves in catchUpWithParkingSignal().
 */
#include "platform/dispatch/library_thread.h"

#include <pthread.h>

#include <atomic>
#include <string>

namespace platform {
namespace {

std::atomic<int> gParkingSignal{0};
constexpr int kMaxNudges = 8;
std::atomic<void (*)()> gNudges[kMaxNudges];
// The parking signal this thread has made sure it leaves unblocked.
thread_local int tParkingSeen = 0;
thread_local bool tLibraryThread = false;
// Meaningful once tLibraryThread is set on this thread.
thread_local sigset_t tHostMask;

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t libraryMask() {
  sigset_t set;
  ::sigfillset(&set);
  for (const int fault : kFaults) ::sigdelset(&set, fault);
  const int parking = gParkingSignal.load(std::memory_order_acquire);
  if (parking > 0) ::sigdelset(&set, parking);
  return set;
}

}  // namespace

LibraryThreadSignals::LibraryThreadSignals() {
  const sigset_t mask = libraryMask();
  ::pthread_sigmask(SIG_SETMASK, &mask, &saved_);
}

LibraryThreadSignals::~LibraryThreadSignals() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void nameThisThread(std::string_view name) {
  // The copy supplies the terminator a string_view may lack; pthread_setname_np refuses longer
  // names instead of cutting them.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void hostSignalMask(sigset_t* mask) {
  if (tLibraryThread) {
    *mask = tHostMask;
  } else {
    ::sigemptyset(mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, mask);
  }
}

namespace detail {
void becomeLibraryThread(const sigset_t& host) {
  tHostMask = host;
  tLibraryThread = true;
}
}  // namespace detail

void setParkingSignal(int signal) {
  // Stored before the nudges, so that a thread they wake loads the new choice.
  gParkingSignal.store(signal, std::memory_order_release);
  for (auto& slot : gNudges) {
    if (const auto nudge = slot.load(std::memory_order_acquire)) nudge();
  }
}

void wakeOnParkingSignalChoice(void (*nudge)()) {
  for (auto& slot : gNudges) {
    // Reset for every slot, because a failed exchange overwrites it with the slot's content.
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, nudge, std::memory_order_acq_rel)) return;
  }
}

void catchUpWithParkingSignal() {
  const int parking = gParkingSignal.load(std::memory_order_acquire);
  if (parking == tParkingSeen) return;
  sigset_t set;
  ::sigemptyset(&set);
  // Going from signal 10 to 12 blocks 10, then unblocks 12; going from 10 to 0 just blocks 10.
  if (tParkingSeen > 0) {
    // A signal no longer ours goes back to the host.
    ::sigaddset(&set, tParkingSeen);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::sigemptyset(&set);
  }
  if (parking > 0) {
    ::sigaddset(&set, parking);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  tParkingSeen = parking;
}

}  // namespace platform
