// RurereEventCapture: where integrations hand the events they make, until
// the hub takes them. Implementations must accept calls from any thread.
#pragma once

#include <memory>

namespace rurere {

class RurereEvent;

class RurereEventCapture {
 public:
  virtual ~RurereEventCapture() = default;
  virtual void captureEvent(const std::shared_ptr<RurereEvent>& event) = 0;
};

}  // namespace rurere
