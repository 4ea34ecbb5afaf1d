// Starting a thread of a library inside someone else's process.
//
// The host decides where its signals go: a daemon blocks SIGTERM in every
// thread and takes it with sigwaitinfo on one; a runtime sends itself a
// real-time signal for its timers. A signal sent to the process goes to any
// thread that does not block it, so a thread of ours that inherited its
// creator's open mask would take the host's signals (and run the host's
// handlers, or die of a default action the host never meant to meet). So a
// library thread starts with every asynchronous signal blocked: all but the
// faults the processor raises on the thread itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS), which the crash recorder must see, and the
// signal that parks threads for the crash recorder and the profiler, once
// one is chosen (setParkingSignal). The mask is set before the thread runs a
// single instruction: the creator blocks it around the creation and the new
// thread inherits it; the creator's own mask is back as it was when the call
// returns (a signal that came meanwhile waits as pending, and is delivered
// then, or to another thread).
//
// A library thread also carries a name of its own (at most 15 bytes, as the
// kernel keeps), set by the thread itself before its body runs: a host that
// lists its threads sees what each is, not copies of its own names.
//
// All of this is thread-safe and may be called from any thread.
#pragma once

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace platform {

// While it lives, the calling thread blocks what a library thread blocks,
// so that a thread it creates (pthread_create with attributes of its own)
// starts so; the thread's earlier mask is restored on destruction. The new
// thread should name itself with nameThisThread.
class LibraryThreadSignals final {
 public:
  LibraryThreadSignals();
  ~LibraryThreadSignals();
  LibraryThreadSignals(const LibraryThreadSignals&) = delete;
  LibraryThreadSignals& operator=(const LibraryThreadSignals&) = delete;

 private:
  sigset_t saved_;
};

// Names the calling thread (cut to 15 bytes).
void nameThisThread(std::string_view name);

// The signal that parks threads, chosen by the crash recorder: library
// threads started after this call leave it unblocked. 0 forgets it.
void setParkingSignal(int signal);

// For a long-lived library thread that may have started before the parking
// signal was chosen (a pool's worker): unblocks that signal in the calling
// thread if it is not yet. One atomic load when nothing changed.
void catchUpWithParkingSignal();

// The signals the host blocks where the calling thread runs: its own mask on
// a host thread; on a library thread, the mask of the host thread that led
// to it (its creator's, or its creator's host mask). For choices that ask
// what the host reads in other ways (a signal file descriptor, sigwait).
void hostSignalMask(sigset_t* mask);

// For a library thread that sleeps until there is work (a pool's watchdog,
// a timer thread): `nudge` wakes it when the parking signal is chosen, and
// it calls catchUpWithParkingSignal when it wakes. `nudge` must stay valid
// for the life of the process and may be called from any thread; at most 8.
void wakeOnParkingSignalChoice(void (*nudge)());

namespace detail {
// Marks the calling thread a library thread led to by a host thread that
// blocks `host`.
void becomeLibraryThread(const sigset_t& host);
}  // namespace detail

// A std::thread running `body`, started as a library thread: it blocks the
// asynchronous signals and names itself `name` before running `body`.
template <class Body>
std::thread startLibraryThread(std::string_view name, Body&& body) {
  std::array<char, 16> shortName{};
  std::memcpy(shortName.data(), name.data(), std::min(name.size(), shortName.size() - 1));
  sigset_t host;
  hostSignalMask(&host);
  const LibraryThreadSignals blocked;
  return std::thread([shortName, host, body = std::forward<Body>(body)]() mutable {
    detail::becomeLibraryThread(host);
    nameThisThread(shortName.data());
    catchUpWithParkingSignal();
    body();
  });
}

}  // namespace platform
