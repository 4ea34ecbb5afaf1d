// RurereSystemWrapper: this process's memory footprint and CPU use, read
// from /proc. Processor energy has no per-process counter on this system:
// cpuEnergyUsage always reports an error. Immutable after construction;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace rurere {

class RurereSystemWrapper final {
 public:
  // The processor count of the container's process-info wrapper.
  RurereSystemWrapper();
  // A processor count and the /proc directory to read (tests pass another).
  RurereSystemWrapper(float processorCount, std::string procDirectory);

  float processorCount() const { return processorCount_; }

  // Anonymous resident plus swapped-out memory in bytes; 0 and the error
  // "task_info reported an error." when /proc cannot be read.
  std::uint64_t memoryFootprintBytes(std::optional<platform::Error>* error = nullptr) const;
  // Each thread's processor use since it started (1000 is one core fully
  // used), divided by the processor count and added up; nullopt with the
  // error "task_threads reported an error." when the thread list cannot be
  // read. Threads that end while they are read are left out.
  std::optional<float> cpuUsageWithError(std::optional<platform::Error>* error = nullptr) const;
  std::uint64_t cpuEnergyUsageWithError(std::optional<platform::Error>* error = nullptr) const;

 private:
  float processorCount_;
  std::string procDirectory_;
};

}  // namespace rurere
