/*
 * Answers questions about the running program by asking the platform's main bundle and hardware
 * queries afresh on each call, keeping no copy.
 */
#include "telemetry/rurere/core/process_info_wrapper.h"

#include "platform/runtime/no_destructor.h"
#include "platform/system/bundle.h"
#include "platform/system/hardware.h"

namespace rurere {

RurereNSProcessInfoWrapper& RurereNSProcessInfoWrapper::shared() {
  // The language initializes a local static once, even when threads race to the first call.
  static platform::NoDestructor<RurereNSProcessInfoWrapper> instance;
  return instance.get();
}

std::string RurereNSProcessInfoWrapper::processDirectoryPath() const {
  // "/opt/app/bin/tool" gives "/opt/app/bin"; a bare file name gives an empty string.
  return platform::system::mainBundle().executablePath.parent_path().string();
}

std::string RurereNSProcessInfoWrapper::processPath() const {
  return platform::system::mainBundle().executablePath.string();
}

unsigned RurereNSProcessInfoWrapper::processorCount() const {
  return platform::system::processorCount();
}

}  // namespace rurere
