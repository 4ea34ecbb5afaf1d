// RurereCoreDataSwizzling: the process-wide hook of the managed-object
// context's "executeFetchRequest:error:" and "save:". The first start
// replaces both methods (once per process); every start then stores the
// tracker. stop() drops the tracker: the replaced methods stay and call the
// previous implementation directly while no tracker is set. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "telemetry/rurere/data_store/core_data_tracker.h"

namespace rurere {

class RurereCoreDataSwizzling final {
 public:
  static RurereCoreDataSwizzling& sharedInstance();

  void startWithTracker(std::shared_ptr<RurereCoreDataTracker> tracker);
  void stop();
  std::shared_ptr<RurereCoreDataTracker> coreDataTracker() const;

 private:
  void swizzleCoreData();

  mutable std::mutex mutex_;
  std::once_flag swizzled_;
  std::shared_ptr<RurereCoreDataTracker> coreDataTracker_;
};

}  // namespace rurere
