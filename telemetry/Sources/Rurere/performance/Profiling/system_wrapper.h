// The process readings the metric profiler takes: memory footprint, CPU
// usage and CPU energy. Thread-safe; subclasses in tests replace readings.
//
// On this system the footprint is the resident set (/proc/self/statm) and
// CPU usage is the process's CPU time (getrusage, all threads added up) over
// the wall time since the previous reading, in percent (the first reading
// covers the time since the process started). No per-process energy counter
// exists here: cpuEnergyUsage reports no value and no error.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/foundation/error.h"

namespace rurere {

class RurereSystemWrapper {
 public:
  virtual ~RurereSystemWrapper() = default;

  // Bytes; 0 with *error set on failure.
  virtual std::uint64_t memoryFootprintBytes(std::optional<platform::Error>* error);
  // Percent of one CPU; nullopt with *error set on failure.
  virtual std::optional<double> cpuUsageWithError(std::optional<platform::Error>* error);
  // Cumulative nanojoules; nullopt without an error when the system has no
  // counter, nullopt with *error set when reading it failed.
  virtual std::optional<std::uint64_t> cpuEnergyUsageWithError(
      std::optional<platform::Error>* error);

 private:
  std::mutex mutex_;
  std::uint64_t previousCPUTimeNs_ = 0;
  std::uint64_t previousWallTimeNs_ = 0;
};

}  // namespace rurere
