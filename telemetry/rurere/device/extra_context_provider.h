// RurereExtraContextProvider: the memory and processor figures added to
// every event's "device" and "app" contexts. Holds its two sources; any
// thread.
#pragma once

#include <memory>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/crash/crash_wrapper.h"

namespace rurere {

class RurereExtraContextProvider final {
 public:
  // The shared crash wrapper and the container's process-info wrapper.
  RurereExtraContextProvider();
  RurereExtraContextProvider(std::shared_ptr<RurereCrashWrapper> crashWrapper,
                             std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper);

  // {"device": getExtraDeviceContext(), "app": getExtraAppContext()}
  platform::ValueDictionary getExtraContext() const;
  // {"free_memory": bytes, "processor_count": processors}
  platform::ValueDictionary getExtraDeviceContext() const;
  // {"app_memory": bytes}
  platform::ValueDictionary getExtraAppContext() const;

 private:
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper_;
};

}  // namespace rurere
