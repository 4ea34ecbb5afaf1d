// RurereSysctl: when the system booted, when this process started, and the
// moments the SDK's code was initialised while the program loaded (recorded
// once before main runs, read-only afterwards). Any thread.
#pragma once

#include <cstdint>

#include "telemetry/rurere/core/current_date_provider.h"

namespace rurere {

class RurereSysctl {
 public:
  virtual ~RurereSysctl() = default;

  // Taken by the SDK's initialiser at load.
  virtual RurereDate runtimeInitTimestamp() const;
  // absolute_time_ns() at that moment.
  virtual std::uint64_t runtimeInitSystemTimestamp() const;
  // Taken by an earlier initialiser, before the one above.
  virtual RurereDate moduleInitializationTimestamp() const;
  // Read from the system on each call.
  virtual RurereDate systemBootTimestamp() const;
  virtual RurereDate processStartTimestamp() const;
};

}  // namespace rurere
