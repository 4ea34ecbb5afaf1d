// RurereNSDataSwizzling: replaces the five file methods of platform::Data
// once per process and routes each call through the current
// RurereNSDataTracker. startWithOptions() puts a new, enabled tracker in
// place; stop() disables it, after which the replaced methods go straight to
// the originals. The replacements stay for the life of the process.
//
// The shared instance lives for the process; every member is thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "telemetry/rurere/file_io/nsdata_tracker.h"

namespace rurere {

class RurereOptions;

class RurereNSDataSwizzling final {
 public:
  static RurereNSDataSwizzling& shared();

  void startWithOptions(const RurereOptions& options, RurereNSDataTrackerEnvironment environment);
  void stop();
  std::shared_ptr<RurereNSDataTracker> dataTracker() const;

  static void swizzleNSData();

  // Public for the process-wide holder only; use shared().
  RurereNSDataSwizzling() = default;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RurereNSDataTracker> dataTracker_;
};

}  // namespace rurere
