/*
 * Builds the extra event context from two sources, the crash wrapper for memory figures and the
 * process-info wrapper for the processor count, asking them again on each call. The combined
 * dictionary nests the results of the device and app getters, so a key added to either one appears
 * there too.
 */
#include "telemetry/rurere/device/extra_context_provider.h"

#include "telemetry/rurere/container/dependency_container.h"

namespace rurere {

RurereExtraContextProvider::RurereExtraContextProvider()
    : RurereExtraContextProvider(
          RurereCrashWrapper::sharedInstance(),
          RurereDependencyContainer::sharedInstance()->processInfoWrapper()) {}

// Both pointers must be non-null, since the getters dereference them unchecked. Shared ownership
// keeps the sources alive as long as the provider.
RurereExtraContextProvider::RurereExtraContextProvider(
    std::shared_ptr<RurereCrashWrapper> crashWrapper,
    std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper)
    : crashWrapper_(std::move(crashWrapper)), processInfoWrapper_(std::move(processInfoWrapper)) {}

platform::ValueDictionary RurereExtraContextProvider::getExtraContext() const {
  return {{"device", getExtraDeviceContext()}, {"app", getExtraAppContext()}};
}

platform::ValueDictionary RurereExtraContextProvider::getExtraDeviceContext() const {
  return {{"free_memory", crashWrapper_->freeMemorySize()},
          {"processor_count", processInfoWrapper_->processorCount()}};
}

platform::ValueDictionary RurereExtraContextProvider::getExtraAppContext() const {
  return {{"app_memory", crashWrapper_->appMemorySize()}};
}

}  // namespace rurere
