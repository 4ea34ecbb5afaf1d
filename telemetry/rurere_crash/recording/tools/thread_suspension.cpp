#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/dispatch/library_thread.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

// Defined with the machine context: copies a ucontext_t's registers.
void rurerecrashmc_copy_registers(const void* userContext, RurereCrashCPUState* state);

namespace {

// How long the suspender waits for all threads together to park.
constexpr long kParkTimeoutNanoseconds = 250 * 1000 * 1000;
constexpr int kMaxReserved = 8;

struct Slot {
  std::atomic<rurerecrash_thread_t> thread{0};
  std::atomic<bool> requested{false};
  std::atomic<bool> parked{false};
  // The suspension's round number (never 0) while the thread must stay
  // parked, 0 once released; the futex word its handler waits on. A handler
  // waits only for the value it parked under, so one that wakes late, after
  // the next suspension reused the slot, still leaves.
  std::atomic<unsigned> hold{0};
  RurereCrashCPUState state{};
  // The thread's name as the thread itself read it while parking: one
  // cheap call on each stopped thread instead of a file opened and read
  // per thread by the crash writer. Empty when it could not be read.
  char name[16] = {};
};

// Static and trivially destructible: the handler may run during exit.
// Constant-initialised, like everything here: a profiler started while the
// program loads may use them before dynamic initialisers would have run.
constinit Slot slots[RURERECRASH_MAX_SUSPENDED_THREADS];
// One past the highest slot any suspension has used: the slots beyond it
// were never touched, and scanning them would fault in their pages in the
// middle of a crash.
std::atomic<int> slotsUsed{0};
// Parks of the current suspension, and how many it waits for (UINT_MAX
// while the signals are still going out). The thread that completes the
// count wakes the suspender, which thus wakes once, not once per thread.
std::atomic<unsigned> parkedCount{0};
std::atomic<unsigned> parkTarget{UINT_MAX};
std::atomic<int> suspensionSignal{0};
// The signal the host named for parking (0: chosen here).
std::atomic<int> namedSignal{0};
// Set once the parking signal's handler was found replaced: parking stops
// for good, as the signal is someone else's now.
std::atomic<bool> parkingLost{false};
// The threads the last environment suspension left out because they block
// the signal (they would never park, and the signal would stay queued).
constinit std::atomic<rurerecrash_thread_t> blockingThreads[RURERECRASH_MAX_SUSPENDED_THREADS];
std::atomic<int> blockingCount{0};
std::atomic<unsigned> suspensionRound{0};
std::atomic<rurerecrash_thread_t> reserved[kMaxReserved];
std::mutex installMutex;

// Which suspension of the whole process may use the slots. A crash's comes
// first: no capture starts while a crash holds them or waits for them, and
// a crash waits for a capture that holds them to let its threads go (for a
// bounded time; then it takes them over). Each word is the holder's thread.
std::atomic<unsigned> crashHolder{0};
std::atomic<unsigned> captureHolder{0};
// Marks the capture's word while it lets its threads go: a crash waits for
// that to end rather than take over threads being released.
constexpr unsigned kLettingGo = 1U << 31;
constexpr long kCaptureGraceNanoseconds = 1000L * 1000 * 1000;

// A sampler's request word: the sequence in the high half, the thread in
// the low half. Sequences step by kSequenceStep (never 0) and leave room
// for two marks: the handler sets kClaimed when it takes the request, so a
// late handler of an abandoned request never writes the registers of the
// next one, and kArrived once it has saved its registers and counted in.
// Between the two it is in flight: it may still write its registers, so
// its slot is not handed to another request until it has arrived.
constexpr unsigned kClaimed = 1;
constexpr unsigned kArrived = 2;
constexpr unsigned kSequenceStep = 4;

std::atomic<std::uint64_t> oneRequest{0};
// Arrivals so far, only ever counted up: the word the suspender sleeps on.
// A late arrival of an abandoned request only wakes it once more.
std::atomic<unsigned> oneArrivals{0};
std::atomic<unsigned> oneResumed{0};
std::atomic<unsigned> oneSequence{0};
RurereCrashCPUState oneState;

// A sampler's request for several threads at once: one slot per thread, all
// under one sequence number, each with a request word as for one thread.
struct GroupSlot {
  std::atomic<std::uint64_t> request{0};
  RurereCrashCPUState state{};
};
constinit GroupSlot groupSlots[RURERECRASH_MAX_SAMPLED_TOGETHER];
std::atomic<int> groupSize{0};
std::atomic<unsigned> groupArrivals{0};
std::atomic<unsigned> groupResumed{0};
std::atomic<unsigned> groupSequence{0};
unsigned groupCurrent = 0;  // the sampler's own: the sequence it holds parked

constexpr std::uint64_t requestWord(unsigned sequence, rurerecrash_thread_t thread) {
  return (std::uint64_t{sequence} << 32) | static_cast<std::uint32_t>(thread);
}
constexpr unsigned sequenceOf(std::uint64_t request) {
  return static_cast<unsigned>(request >> 32);
}
constexpr rurerecrash_thread_t threadOf(std::uint64_t request) {
  return static_cast<rurerecrash_thread_t>(static_cast<std::uint32_t>(request));
}
constexpr bool inFlight(std::uint64_t request) {
  return (sequenceOf(request) & (kClaimed | kArrived)) == kClaimed;
}
constexpr std::uint64_t arrivedWord(unsigned sequence, rurerecrash_thread_t thread) {
  return requestWord(sequence | kClaimed | kArrived, thread);
}

unsigned nextSequence(std::atomic<unsigned>& counter) {
  unsigned sequence = counter.fetch_add(kSequenceStep, std::memory_order_relaxed) + kSequenceStep;
  if (sequence == 0) {
    sequence = counter.fetch_add(kSequenceStep, std::memory_order_relaxed) + kSequenceStep;
  }
  return sequence;
}

// Takes an unclaimed request of this thread: the word is marked claimed.
bool claim(std::atomic<std::uint64_t>& word, rurerecrash_thread_t self, unsigned* sequence) {
  std::uint64_t request = word.load(std::memory_order_acquire);
  *sequence = sequenceOf(request);
  if (threadOf(request) != self || *sequence == 0 || (*sequence & (kClaimed | kArrived)) != 0) {
    return false;
  }
  return word.compare_exchange_strong(request, requestWord(*sequence | kClaimed, self),
                                      std::memory_order_acq_rel);
}

// After the registers are saved: marks the request arrived, counts in and
// wakes the suspender. Only the claiming handler changes a word in flight.
void arrive(std::atomic<std::uint64_t>& word, std::atomic<unsigned>& arrivals, unsigned sequence,
            rurerecrash_thread_t self) {
  word.store(arrivedWord(sequence, self), std::memory_order_release);
  arrivals.fetch_add(1, std::memory_order_acq_rel);
  ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&arrivals), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void step(RurereCrashSuspensionStep point) {
  if (rurerecrashmc_suspension_step != nullptr) rurerecrashmc_suspension_step(point);
}

long futex(std::atomic<unsigned>* word, int operation, unsigned value) {
  return ::syscall(SYS_futex, reinterpret_cast<unsigned*>(word), operation, value, nullptr, nullptr,
                   0);
}

Slot* slotOf(rurerecrash_thread_t thread) {
  const int used = slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    Slot& slot = slots[i];
    if (slot.thread.load(std::memory_order_acquire) == thread &&
        slot.requested.load(std::memory_order_acquire)) {
      return &slot;
    }
  }
  return nullptr;
}

// A sampler's request for this thread: save the registers, park until the
// sampler resumes this sequence.
void parkForOneRequest(rurerecrash_thread_t self, void* userContext) {
  unsigned sequence = 0;
  if (!claim(oneRequest, self, &sequence)) return;
  step(RurereCrashSuspensionStepHandlerClaimed);
  rurerecrashmc_copy_registers(userContext, &oneState);
  arrive(oneRequest, oneArrivals, sequence, self);
  step(RurereCrashSuspensionStepHandlerCountedIn);
  // Sequences only grow, and resumes come in sequence order: any resume of
  // this sequence or a later one (the sampler may have resumed the next
  // thread before this one woke up) releases this thread.
  for (unsigned resumed = oneResumed.load(std::memory_order_acquire);
       static_cast<int>(resumed - sequence) < 0;
       resumed = oneResumed.load(std::memory_order_acquire)) {
    futex(&oneResumed, FUTEX_WAIT_PRIVATE, resumed);
  }
}

// A sampler's group request naming this thread: save the registers, count
// in, park until the sampler resumes the group. False when none names it.
bool parkForGroupRequest(rurerecrash_thread_t self, void* userContext) {
  const int size = groupSize.load(std::memory_order_acquire);
  for (int i = 0; i < size; ++i) {
    GroupSlot& slot = groupSlots[i];
    unsigned sequence = 0;
    if (!claim(slot.request, self, &sequence)) continue;
    step(RurereCrashSuspensionStepHandlerClaimed);
    rurerecrashmc_copy_registers(userContext, &slot.state);
    arrive(slot.request, groupArrivals, sequence, self);
    step(RurereCrashSuspensionStepHandlerCountedIn);
    for (unsigned resumed = groupResumed.load(std::memory_order_acquire);
         static_cast<int>(resumed - sequence) < 0;
         resumed = groupResumed.load(std::memory_order_acquire)) {
      futex(&groupResumed, FUTEX_WAIT_PRIVATE, resumed);
    }
    return true;
  }
  return false;
}

// The threads inside the handler now. The handler runs with every signal
// blocked, so such a thread looks as if it blocked the signal (one just
// resumed, say, on its way out); a signal sent to it waits until it leaves,
// and then parks it.
constinit std::atomic<rurerecrash_thread_t> inHandler[RURERECRASH_MAX_SUSPENDED_THREADS];
std::atomic<int> inHandlerUsed{0};

class HandlerMark final {
 public:
  explicit HandlerMark(rurerecrash_thread_t self) {
    for (int i = 0; i < RURERECRASH_MAX_SUSPENDED_THREADS; ++i) {
      rurerecrash_thread_t expected = 0;
      if (inHandler[i].compare_exchange_strong(expected, self)) {
        int used = inHandlerUsed.load();
        while (used <= i && !inHandlerUsed.compare_exchange_weak(used, i + 1)) {
        }
        index_ = i;
        return;
      }
    }
  }
  ~HandlerMark() {
    if (index_ >= 0) inHandler[index_].store(0);
  }
  HandlerMark(const HandlerMark&) = delete;
  HandlerMark& operator=(const HandlerMark&) = delete;

 private:
  int index_ = -1;
};

bool insideHandler(rurerecrash_thread_t thread) {
  const int used = inHandlerUsed.load();
  for (int i = 0; i < used; ++i) {
    if (inHandler[i].load() == thread) return true;
  }
  return false;
}

// Whether the thread blocks the signal of its own accord, so that it would
// never park; a thread inside the handler (checked on both sides of the
// reading) only seems to.
bool blocksParking(rurerecrash_thread_t thread, int signal) {
  if (insideHandler(thread)) return false;
  return rurerecrash_thread_blocks_signal(thread, signal) && !insideHandler(thread);
}

void parkHandler(int, siginfo_t*, void* userContext) {
  const int savedErrno = errno;
  const rurerecrash_thread_t self = current_mach_thread();
  const HandlerMark mark(self);
  Slot* slot = slotOf(self);
  if (slot == nullptr) {
    // Each request sends a signal of its own (real-time signals queue), so
    // a thread asked for by several kinds of suspension parks once for each.
    if (!parkForGroupRequest(self, userContext)) parkForOneRequest(self, userContext);
  } else {
    const unsigned round = slot->hold.load(std::memory_order_acquire);
    rurerecrashmc_copy_registers(userContext, &slot->state);
    // The raw call: a sanitizer's wrapper has no business in this handler.
    if (::syscall(SYS_prctl, PR_GET_NAME, slot->name, 0, 0, 0) != 0) slot->name[0] = '\0';
    slot->name[sizeof slot->name - 1] = '\0';
    slot->parked.store(true, std::memory_order_release);
    // Sequentially consistent with the suspender's store of the target and
    // load of the count: either it sees this park, or this sees its target.
    if (parkedCount.fetch_add(1) + 1 >= parkTarget.load()) {
      futex(&parkedCount, FUTEX_WAKE_PRIVATE, INT_MAX);
    }
    while (round != 0 && slot->hold.load(std::memory_order_acquire) == round) {
      futex(&slot->hold, FUTEX_WAIT_PRIVATE, round);
    }
    // parked stays set: the next suspension clears it before it reuses the
    // slot, and a handler that leaves late must not clear the flag of the
    // thread that holds the slot now. Released slots are not requested, so
    // nobody reads their registers.
  }
  errno = savedErrno;
}

void parkHandler(int, siginfo_t*, void* userContext);

// The signal, checked to be still ours before it is sent; 0 once it is not
// (logged once: parking stops, and no signal of the host's is ever sent).
int usableSignal() {
  const int signal = suspensionSignal.load();
  if (signal == 0 || parkingLost.load()) return 0;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == parkHandler) {
    return signal;
  }
  if (!parkingLost.exchange(true)) {
    RURERECRASH_LOG_ERROR(
        "Signal %d, which parks threads, has another handler now: threads are no longer parked",
        signal);
  }
  return 0;
}

void release(Slot& slot) {
  slot.requested.store(false, std::memory_order_release);
  if (slot.hold.exchange(0, std::memory_order_acq_rel) != 0) {
    futex(&slot.hold, FUTEX_WAKE_PRIVATE, INT_MAX);
  }
}

std::int64_t monotonicNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps while *word still holds `seen`, until the deadline at most; false
// once the deadline has passed.
bool waitWhileUnchanged(std::atomic<unsigned>* word, unsigned seen, std::int64_t deadline) {
  const std::int64_t left = deadline - monotonicNanoseconds();
  if (left <= 0) return false;
  struct timespec wait {
    static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)
  };
  ::syscall(SYS_futex, reinterpret_cast<unsigned*>(word), FUTEX_WAIT_PRIVATE, seen, &wait, nullptr,
            0);
  return true;
}

// Waits until `arrived()` holds or the deadline passes. The count of
// arrivals is read before each check and the wait sleeps on that value, so
// an arrival between the check and the wait ends the wait at once.
template <class Arrived>
bool waitForArrivals(std::atomic<unsigned>& arrivals, const Arrived& arrived, std::int64_t deadline,
                     bool late) {
  for (;;) {
    const unsigned seen = arrivals.load(std::memory_order_acquire);
    if (arrived()) return true;
    if (monotonicNanoseconds() >= deadline) return false;
    if (late) step(RurereCrashSuspensionStepBeforeLateWait);
    if (!waitWhileUnchanged(&arrivals, seen, deadline)) return arrived();
  }
}

// Lists the process's threads other than the caller and the reserved ones.
int otherThreads(rurerecrash_thread_t* threads, int capacity, int* total) {
  rurerecrash_thread_t all[RURERECRASH_MAX_SUSPENDED_THREADS];
  int allTotal = 0;
  const int listed = rurerecrash_list_threads(all, RURERECRASH_MAX_SUSPENDED_THREADS, &allTotal);
  *total = 0;
  if (listed < 0) {
    RURERECRASH_LOG_ERROR("task_threads: %s", rurerecrash_strerror(errno));
    return 0;
  }
  const rurerecrash_thread_t self = current_mach_thread();
  int count = 0;
  for (int i = 0; i < listed; ++i) {
    if (all[i] == self || rurerecrashmc_is_reserved_thread(all[i])) continue;
    if (count < capacity) threads[count++] = all[i];
  }
  // Threads beyond the listing's capacity count as well.
  *total = count + (allTotal - listed);
  return count;
}

void suspend(rurerecrash_thread_t* threads, int* count, int maxThreads) {
  *count = 0;
  blockingCount.store(0);
  const int signal = usableSignal();
  if (signal == 0) {
    if (!parkingLost.load()) RURERECRASH_LOG_ERROR("thread suspension is not installed");
    return;
  }
  rurerecrash_thread_t candidates[RURERECRASH_MAX_SUSPENDED_THREADS];
  int total = 0;
  const int listed = otherThreads(candidates, RURERECRASH_MAX_SUSPENDED_THREADS, &total);
  if (maxThreads >= 0 && total > maxThreads) return;
  const pid_t process = ::getpid();
  unsigned round = suspensionRound.fetch_add(1, std::memory_order_relaxed) + 1;
  if (round == 0) round = suspensionRound.fetch_add(1, std::memory_order_relaxed) + 1;
  parkTarget.store(UINT_MAX);
  parkedCount.store(0);
  int requested = 0;
  for (int i = 0; i < listed; ++i) {
    // A thread that blocks the signal would never park; the signal would
    // stay queued on it, and the others wait out the timeout.
    if (blocksParking(candidates[i], signal)) {
      const int blocking = blockingCount.load(std::memory_order_relaxed);
      blockingThreads[blocking].store(candidates[i], std::memory_order_relaxed);
      blockingCount.store(blocking + 1, std::memory_order_release);
      continue;
    }
    Slot& slot = slots[requested];
    // Before the request is visible: a handler scans only the used slots.
    if (slotsUsed.load(std::memory_order_relaxed) <= requested) {
      slotsUsed.store(requested + 1, std::memory_order_release);
    }
    slot.parked.store(false, std::memory_order_relaxed);
    slot.hold.store(round, std::memory_order_relaxed);
    slot.thread.store(candidates[i], std::memory_order_relaxed);
    slot.requested.store(true, std::memory_order_release);
    if (::syscall(SYS_tgkill, process, candidates[i], signal) != 0) {
      // The thread ended meanwhile.
      slot.requested.store(false, std::memory_order_release);
      slot.hold.store(0, std::memory_order_release);
      continue;
    }
    ++requested;
  }
  // One wait until the last thread has parked (it wakes this one), instead
  // of polling each thread in turn: under load every poll costs a trip
  // through the scheduler.
  const std::int64_t deadline = monotonicNanoseconds() + kParkTimeoutNanoseconds;
  parkTarget.store(static_cast<unsigned>(requested));
  for (;;) {
    const unsigned seen = parkedCount.load();
    bool all = seen >= static_cast<unsigned>(requested);
    // The count can run ahead of the flags (a late handler of an abandoned
    // suspension counts too): the flags decide.
    for (int i = 0; all && i < requested; ++i) {
      all = slots[i].parked.load(std::memory_order_acquire);
    }
    if (all) break;
    std::int64_t left = deadline - monotonicNanoseconds();
    if (left <= 0) break;
    if (seen >= static_cast<unsigned>(requested) && left > 100 * 1000) left = 100 * 1000;
    struct timespec wait {
      static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)
    };
    ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&parkedCount), FUTEX_WAIT_PRIVATE, seen, &wait,
              nullptr, 0);
  }
  for (int i = 0; i < requested; ++i) {
    if (slots[i].parked.load(std::memory_order_acquire)) {
      threads[(*count)++] = slots[i].thread.load();
    } else {
      // Too late: the request ends here, so that a handler that runs later
      // finds none, and one already waiting is let go instead of staying
      // parked until some later resume.
      release(slots[i]);
    }
  }
}

}  // namespace

namespace {

bool installOn(int signal) {
  struct sigaction action {};
  action.sa_sigaction = parkHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  ::sigfillset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) return false;
  suspensionSignal.store(signal);
  // Threads of ours block the host's signals, but not this one.
  platform::setParkingSignal(signal);
  return true;
}

bool hasNoHandler(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

}  // namespace

bool rurerecrashmc_name_suspension_signal(int signal) {
  std::lock_guard lock(installMutex);
  if (signal != 0 && (signal < SIGRTMIN || signal > SIGRTMAX)) {
    RURERECRASH_LOG_ERROR("Signal %d cannot park threads: name one from %d to %d", signal, SIGRTMIN,
                          SIGRTMAX);
    return false;
  }
  const int installed = suspensionSignal.load();
  if (installed != 0 && signal != 0 && installed != signal) {
    RURERECRASH_LOG_ERROR("Threads are parked with signal %d until the process ends, not %d",
                          installed, signal);
    return false;
  }
  namedSignal.store(signal);
  return true;
}

bool rurerecrashmc_install_thread_suspension() {
  std::lock_guard lock(installMutex);
  if (suspensionSignal.load() != 0) return true;
  rurerecrash_prepare_thread_listing();
  const int named = namedSignal.load();
  if (named != 0) {
    if (hasNoHandler(named) && installOn(named)) return true;
    RURERECRASH_LOG_ERROR("Signal %d, named to park threads, has a handler already", named);
    return false;
  }
  // A signal the starting thread blocks is likely read by the host some
  // other way (a signal file descriptor, sigwait); the ones near the top
  // are the least used.
  sigset_t blocked;
  ::sigemptyset(&blocked);
  // (On a thread of ours, which blocks them all until the choice, the mask
  // of the host thread that led to it.)
  platform::hostSignalMask(&blocked);
  for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
    if (::sigismember(&blocked, signal) == 1 || !hasNoHandler(signal)) continue;
    if (installOn(signal)) return true;
  }
  RURERECRASH_LOG_ERROR("No free real-time signal for thread suspension");
  return false;
}

int rurerecrashmc_suspension_signal() {
  return parkingLost.load() ? 0 : suspensionSignal.load();
}

bool rurerecrashmc_thread_blocks_suspension(rurerecrash_thread_t thread) {
  const int count = blockingCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (blockingThreads[i].load(std::memory_order_relaxed) == thread) return true;
  }
  return false;
}

void rurerecrashmc_set_reserved_threads(const rurerecrash_thread_t* threads, int count) {
  for (int i = 0; i < kMaxReserved; ++i) reserved[i].store(i < count ? threads[i] : 0);
}

bool rurerecrashmc_is_reserved_thread(rurerecrash_thread_t thread) {
  if (thread == 0) return false;
  for (const auto& entry : reserved) {
    if (entry.load() == thread) return true;
  }
  return false;
}

namespace {

unsigned currentThreadWord() {
  return static_cast<unsigned>(current_mach_thread());
}

// Every request of the slots ends: a handler that starts after this finds
// no request, one already waiting is woken.
void releaseAll() {
  const int used = slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) release(slots[i]);
}

// A holder that is no thread of this process (the process is a fork child
// of the one it held in) holds nothing.
bool holderGone(unsigned holder) {
  const int savedErrno = errno;
  const bool gone =
      ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(holder & ~kLettingGo), 0) != 0 &&
      errno == ESRCH;
  errno = savedErrno;
  return gone;
}

// The capture lets the slots go, and its threads unless a crash took them
// over meanwhile.
void letGoForCapture(unsigned self) {
  unsigned holder = self;
  if (!captureHolder.compare_exchange_strong(holder, self | kLettingGo)) return;
  releaseAll();
  captureHolder.store(0);
  futex(&captureHolder, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// False when a crash holds the slots or waits for them, or another capture
// keeps them past the grace time: the capture then gives up.
bool takeForCapture(unsigned self) {
  const std::int64_t deadline = monotonicNanoseconds() + kCaptureGraceNanoseconds;
  for (;;) {
    if (crashHolder.load() != 0) return false;
    unsigned holder = 0;
    if (captureHolder.compare_exchange_strong(holder, self)) break;
    if (holderGone(holder)) {
      captureHolder.compare_exchange_strong(holder, 0);
      continue;
    }
    if (!waitWhileUnchanged(&captureHolder, holder, deadline)) return false;
  }
  // Sequentially consistent with the crash's store of its word and load of
  // this one: a crash that starts now sees this capture, or this sees it.
  if (crashHolder.load() != 0) {
    letGoForCapture(self);
    return false;
  }
  return true;
}

void takeForCrash(unsigned self) {
  crashHolder.store(self);
  const std::int64_t deadline = monotonicNanoseconds() + kCaptureGraceNanoseconds;
  for (;;) {
    unsigned holder = captureHolder.load();
    if (holder == 0) return;
    // The capture's own thread crashed, or the capture overran its time:
    // its threads go, to be suspended anew for the crash. Threads being let
    // go are waited for instead; that ends in a moment.
    const bool lettingGo = (holder & kLettingGo) != 0;
    if ((holder & ~kLettingGo) == self || holderGone(holder) ||
        (!lettingGo && monotonicNanoseconds() >= deadline)) {
      if (captureHolder.compare_exchange_strong(holder, 0)) {
        if (!lettingGo) releaseAll();
        return;
      }
      continue;
    }
    waitWhileUnchanged(&captureHolder, holder,
                       lettingGo ? monotonicNanoseconds() + 1000 * 1000 : deadline);
  }
}

}  // namespace

void rurerecrashmc_suspendEnvironment(rurerecrash_thread_t* threads, int* count) {
  *count = 0;
  if (suspensionSignal.load() != 0) takeForCrash(currentThreadWord());
  suspend(threads, count, -1);
}

void rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(rurerecrash_thread_t* threads,
                                                              int* count, int maxThreads) {
  *count = 0;
  const unsigned self = currentThreadWord();
  if (suspensionSignal.load() == 0 || !takeForCapture(self)) return;
  suspend(threads, count, maxThreads < 0 ? 0 : maxThreads);
  // Nothing parked: the caller resumes nothing, and the slots are free now.
  if (*count == 0) letGoForCapture(self);
}

void rurerecrashmc_resumeEnvironment(const rurerecrash_thread_t* threads, int count) {
  const unsigned self = currentThreadWord();
  if (crashHolder.load() == self) {
    releaseAll();
    crashHolder.store(0);
    return;
  }
  if ((captureHolder.load() & ~kLettingGo) == self) {
    letGoForCapture(self);
    return;
  }
  // A capture whose threads a crash took over lets nothing go.
  if (threads == nullptr || count <= 0) {
    RURERECRASH_LOG_ERROR("we should call rurerecrashmc_suspendEnvironment() first");
  }
}

namespace {

// The slot of `thread` while the thread is parked in it, or null.
const Slot* parkedSlotOf(rurerecrash_thread_t thread) {
  const int used = slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    const Slot& slot = slots[i];
    if (slot.thread.load(std::memory_order_acquire) == thread &&
        slot.requested.load(std::memory_order_acquire) &&
        slot.parked.load(std::memory_order_acquire)) {
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

bool rurerecrashmc_suspended_thread_state(rurerecrash_thread_t thread, RurereCrashCPUState* state) {
  const Slot* const slot = parkedSlotOf(thread);
  if (slot == nullptr) return false;
  std::memcpy(state, &slot->state, sizeof *state);
  return true;
}

bool rurerecrashmc_suspended_thread_name(rurerecrash_thread_t thread, char* buffer,
                                         std::size_t bufferLength) {
  if (buffer == nullptr || bufferLength < 2) return false;
  const Slot* const slot = parkedSlotOf(thread);
  if (slot == nullptr || slot->name[0] == '\0') return false;
  std::size_t length = 0;
  while (length + 1 < bufferLength && length < sizeof slot->name && slot->name[length] != '\0') {
    buffer[length] = slot->name[length];
    ++length;
  }
  buffer[length] = '\0';
  return true;
}

bool rurerecrashmc_suspend_one_thread(rurerecrash_thread_t thread, RurereCrashCPUState* state,
                                      long timeoutNanoseconds) {
  const int signal = usableSignal();
  if (signal == 0 || thread == 0 || thread == current_mach_thread()) return false;
  // The handler of an abandoned request is still saving its registers into
  // the one buffer: this request waits for a later tick.
  if (inFlight(oneRequest.load(std::memory_order_acquire))) return false;
  const unsigned sequence = nextSequence(oneSequence);
  const std::uint64_t requested = requestWord(sequence, thread);
  const std::uint64_t arrived = arrivedWord(sequence, thread);
  const auto hasArrived = [&] { return oneRequest.load(std::memory_order_acquire) == arrived; };
  oneRequest.store(requested, std::memory_order_release);
  const bool sent = ::syscall(SYS_tgkill, ::getpid(), thread, signal) == 0;
  const std::int64_t deadline = monotonicNanoseconds() + (sent ? timeoutNanoseconds : 0);
  if (!waitForArrivals(oneArrivals, hasArrived, deadline, false)) {
    std::uint64_t unclaimed = requested;
    if (oneRequest.compare_exchange_strong(unclaimed, 0, std::memory_order_acq_rel)) {
      // Nobody claimed it: a handler that runs later finds no request.
      return false;
    }
    // The handler claimed it just now and is saving its registers: it gets
    // as long again to count in, and is let go if it does not, so that it
    // leaves as soon as it does.
    if (!waitForArrivals(oneArrivals, hasArrived, monotonicNanoseconds() + timeoutNanoseconds,
                         true)) {
      oneResumed.store(sequence, std::memory_order_release);
      futex(&oneResumed, FUTEX_WAKE_PRIVATE, INT_MAX);
      return false;
    }
  }
  std::memcpy(state, &oneState, sizeof *state);
  return true;
}

void rurerecrashmc_resume_one_thread() {
  std::uint64_t request = oneRequest.load(std::memory_order_acquire);
  for (;;) {
    const unsigned sequence = sequenceOf(request) & ~(kClaimed | kArrived);
    if (sequence == 0) return;
    // A handler in flight keeps its word until it arrives (it then finds
    // its sequence resumed and leaves at once).
    if (inFlight(request) ||
        oneRequest.compare_exchange_weak(request, 0, std::memory_order_acq_rel)) {
      oneResumed.store(sequence, std::memory_order_release);
      futex(&oneResumed, FUTEX_WAKE_PRIVATE, INT_MAX);
      return;
    }
  }
}

int rurerecrashmc_suspend_threads_together(const rurerecrash_thread_t* threads, int count,
                                           bool* parked, long timeoutNanoseconds) {
  const int signal = usableSignal();
  if (signal == 0 || threads == nullptr || parked == nullptr || count <= 0) return 0;
  if (count > RURERECRASH_MAX_SAMPLED_TOGETHER) count = RURERECRASH_MAX_SAMPLED_TOGETHER;
  const unsigned sequence = nextSequence(groupSequence);
  groupCurrent = sequence;
  const rurerecrash_thread_t self = current_mach_thread();
  for (int i = 0; i < count; ++i) {
    parked[i] = false;
    GroupSlot& slot = groupSlots[i];
    // A handler of an earlier request may still write this slot's
    // registers: its thread is not asked this time.
    if (inFlight(slot.request.load(std::memory_order_acquire))) continue;
    const bool valid = threads[i] != 0 && threads[i] != self;
    slot.request.store(valid ? requestWord(sequence, threads[i]) : 0, std::memory_order_release);
  }
  groupSize.store(count, std::memory_order_release);
  // All signals go out before any wait: the threads stop together, and one
  // slow thread costs the tick one wait, not one per thread.
  const pid_t process = ::getpid();
  unsigned expected = 0;
  for (int i = 0; i < count; ++i) {
    std::uint64_t requested = requestWord(sequence, threads[i]);
    if (groupSlots[i].request.load(std::memory_order_relaxed) != requested) continue;
    if (::syscall(SYS_tgkill, process, threads[i], signal) != 0) {
      groupSlots[i].request.compare_exchange_strong(requested, 0, std::memory_order_acq_rel);
      continue;
    }
    ++expected;
  }
  const auto countWith = [&](unsigned marks) {
    unsigned found = 0;
    for (int i = 0; i < count; ++i) {
      found += groupSlots[i].request.load(std::memory_order_acquire) ==
               requestWord(sequence | marks, threads[i]);
    }
    return found;
  };
  waitForArrivals(
      groupArrivals, [&] { return countWith(kClaimed | kArrived) >= expected; },
      monotonicNanoseconds() + timeoutNanoseconds, false);
  for (int i = 0; i < count; ++i) {
    // Nobody claimed it in time: a handler that runs later finds none.
    std::uint64_t unclaimed = requestWord(sequence, threads[i]);
    groupSlots[i].request.compare_exchange_strong(unclaimed, 0, std::memory_order_acq_rel);
  }
  // A handler that claimed its slot just now may not have counted in yet;
  // its registers are only complete once it has. It gets as long again; one
  // that still has not counted in by then is left out, and leaves at once
  // when it does, since its sequence is resumed by then.
  waitForArrivals(
      groupArrivals, [&] { return countWith(kClaimed) == 0; },
      monotonicNanoseconds() + timeoutNanoseconds, true);
  int parkedCount = 0;
  for (int i = 0; i < count; ++i) {
    parked[i] =
        groupSlots[i].request.load(std::memory_order_acquire) == arrivedWord(sequence, threads[i]);
    parkedCount += parked[i];
  }
  return parkedCount;
}

bool rurerecrashmc_group_thread_state(int index, RurereCrashCPUState* state) {
  if (index < 0 || index >= groupSize.load(std::memory_order_acquire) || state == nullptr ||
      groupCurrent == 0) {
    return false;
  }
  const std::uint64_t request = groupSlots[index].request.load(std::memory_order_acquire);
  if (sequenceOf(request) != (groupCurrent | kClaimed | kArrived)) return false;
  std::memcpy(state, &groupSlots[index].state, sizeof *state);
  return true;
}

void rurerecrashmc_resume_threads_together() {
  const unsigned sequence = groupCurrent;
  if (sequence == 0) return;
  groupCurrent = 0;
  const int size = groupSize.exchange(0, std::memory_order_acq_rel);
  for (int i = 0; i < size; ++i) {
    // A slot in flight stays so until its handler arrives.
    std::uint64_t request = groupSlots[i].request.load(std::memory_order_acquire);
    if (!inFlight(request)) {
      groupSlots[i].request.compare_exchange_strong(request, 0, std::memory_order_acq_rel);
    }
  }
  groupResumed.store(sequence, std::memory_order_release);
  futex(&groupResumed, FUTEX_WAKE_PRIVATE, INT_MAX);
}
