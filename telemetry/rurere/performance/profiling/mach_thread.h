// A handle on one thread of this process, named by its kernel thread id.
//
// Reading a name, a priority or the run state opens files under
// /proc/self/task: call those before suspending anything. suspend() and
// resume() park and release the thread through the crash recorder's shared
// suspension signal, one thread at a time; between them the caller may only
// read memory (no allocation, no locks). Handles are values; any thread may
// hold one, but only one thread may suspend at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/machine_context.h"

namespace rurere::profiling {

// What /proc/self/task/<tid>/status tells of a thread at one moment.
struct TaskStatus {
  bool read = false;  // false when the thread is gone
  char state = '?';   // 'R' running or runnable, 'S' sleeping, ...
  // A suspension request could reach it: it neither blocks the shared
  // signal nor has one of it pending.
  bool acceptsSuspension = false;
  // Times the thread gave up a CPU itself (sleeping, waiting) and was
  // taken off one (preempted).
  std::uint64_t voluntarySwitches = 0;
  std::uint64_t involuntarySwitches = 0;
};

class MachThread final {
 public:
  MachThread() = default;
  explicit MachThread(std::uint32_t port) : port_(port) {}

  // The calling thread.
  static MachThread current();
  // The calling thread and every other thread of the process, in the
  // kernel's order (empty list when /proc/self/task cannot be read).
  static std::pair<MachThread, std::vector<MachThread>> all_except_current();

  // The kernel thread id; 0 for no thread. Also the thread id of samples.
  std::uint32_t port() const { return port_; }
  // Empty when the thread is gone.
  std::string name() const;
  // The scheduling priority; -1 when the thread is gone.
  std::int32_t priority() const;
  // True unless the thread is running or runnable right now: an idle
  // thread's stack is not walked.
  bool is_idle() const;
  // True when a suspension request could reach the thread now: it does not
  // block the shared signal and has none of it pending.
  bool accepts_suspension() const;
  // The run state, signal acceptance and switch counts, from one read.
  TaskStatus status() const;

  // Parks the thread and copies its registers; false when it did not park.
  bool suspend(RurereCrashCPUState* state) const;
  void resume() const;

  bool operator==(const MachThread& other) const { return port_ == other.port_; }

 private:
  std::uint32_t port_ = 0;
};

}  // namespace rurere::profiling
