// RurereSessionCrashedHandler: after a launch that crashed, turns the session
// that launch left on disk into a crashed session (ended at the moment of
// the crash, stored as the crashed session) and removes it as the current
// one, so that the next session tracking does not close it as abnormal.
// Called once by the crash integration after the crash recorder is
// installed. Keeps the crash wrapper; any thread.
#pragma once

#include <memory>

namespace rurere {

class RurereCrashWrapper;

class RurereSessionCrashedHandler final {
 public:
  explicit RurereSessionCrashedHandler(std::shared_ptr<RurereCrashWrapper> crashWrapper);
  void endCurrentSessionAsCrashedWhenCrashOrOOM();

 private:
  const std::shared_ptr<RurereCrashWrapper> crashWrapper_;
};

}  // namespace rurere
