// RurereStartOptions: the options the SDK was started with, for services
// that the dependency container makes on first request. The SDK's start
// sets them and its close clears them; until then there are none. Any
// thread.
#pragma once

#include <memory>

#include "telemetry/rurere/core/options.h"

namespace rurere {

class RurereStartOptions final {
 public:
  RurereStartOptions() = delete;
  static std::shared_ptr<const RurereOptions> current();
  static void set(std::shared_ptr<const RurereOptions> options);
};

}  // namespace rurere
