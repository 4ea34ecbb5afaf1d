/*
 * Puts a wrapper around the file methods of the platform's data class and keeps the tracker that
 * those wrappers report to. startWithOptions() publishes an enabled tracker first and swizzles
 * second; from then on each wrapped call looks up the current tracker and hands it the original
 * call as a closure. The tracker pointer is the one piece of shared state, guarded by mutex_,
 * while the wrappers themselves hold no tracker and so need no replacing on a restart.
 */
#include "telemetry/rurere/file_io/nsdata_swizzling.h"

#include <functional>
#include <string>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/integrations/swizzle.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {

namespace {

using platform::Data;
using platform::runtime::Implementation;
using platform::runtime::Object;
using InfoPtr = std::shared_ptr<const RurereSwizzleInfo>;

// One key per replaced selector: their addresses tell the records apart.
constexpr char kWriteAtomically = 0;
constexpr char kWriteOptions = 0;
constexpr char kReadFileOptions = 0;
constexpr char kReadFile = 0;
constexpr char kReadURLOptions = 0;

void swizzle(std::string_view selector, const RurereSwizzle::ImpFactory& factory, const void* key) {
  RurereSwizzle::swizzleInstanceMethod(selector, Data::dataClass(), factory,
                                       RurereSwizzleMode::OncePerClassAndSuperclasses, key);
}

// Replaces a data method whose first argument is the path or URL (the rest
// are `Rest...`) with one that hands the call to `measure` while a tracker
// is set, and otherwise calls the original.
template <class... Rest, class Measure>
void swizzleMeasured(std::string_view selector, const void* key, Measure measure) {
  swizzle(
      selector,
      [measure](const InfoPtr& info) {
        return Implementation::make<bool, std::string, Rest...>(
            std::function<bool(Object&, std::string, Rest...)>(
                [info, measure](Object& self, std::string target, Rest... rest) {
                  // Captures self, target and rest by reference, so it is valid only until this
                  // wrapper returns: `measure` must run it before returning and must not store it.
                  const std::function<bool()> original = [&] {
                    return info->callOriginal<bool, std::string, Rest...>(self, target, rest...);
                  };
                  // Looked up on each call, so a restart takes effect at once. The local
                  // shared_ptr keeps the tracker alive for the whole call even if another start
                  // replaces it meanwhile.
                  const auto tracker = RurereNSDataSwizzling::shared().dataTracker();
                  if (!tracker) return original();
                  return measure(*tracker, static_cast<Data&>(self), target, original);
                }));
      },
      key);
}

}  // namespace

RurereNSDataSwizzling& RurereNSDataSwizzling::shared() {
  static platform::NoDestructor<RurereNSDataSwizzling> instance;
  return instance.get();
}

void RurereNSDataSwizzling::startWithOptions(const RurereOptions& options,
                                             RurereNSDataTrackerEnvironment environment) {
  auto tracker = std::make_shared<RurereNSDataTracker>(
      std::make_shared<RurereThreadInspector>(options),
      RurereDependencyContainer::sharedInstance()->processInfoWrapper(), std::move(environment));
  // Enabled before it is published, so no call can meet the new tracker while it is still off.
  tracker->enable();
  {
    const std::lock_guard lock(mutex_);
    dataTracker_ = std::move(tracker);
  }
  swizzleNSData();
}

// dataTracker_ stays set, so wrapped calls still pass through the tracker; its spanForPath() then
// answers null and the original runs without a span.
void RurereNSDataSwizzling::stop() {
  const auto tracker = dataTracker();
  if (tracker) tracker->disable();
}

std::shared_ptr<RurereNSDataTracker> RurereNSDataSwizzling::dataTracker() const {
  const std::lock_guard lock(mutex_);
  return dataTracker_;
}

void RurereNSDataSwizzling::swizzleNSData() {
  const auto write = [](RurereNSDataTracker& tracker, Data& data, const std::string& path,
                        const std::function<bool()>& original) {
    return tracker.measureNSDataWriteToFile(data, path, original);
  };
  const auto readFile = [](RurereNSDataTracker& tracker, Data& data, const std::string& path,
                           const std::function<bool()>& original) {
    return tracker.measureNSDataFromFile(data, path, original);
  };
  const auto readURL = [](RurereNSDataTracker& tracker, Data& data, const std::string& url,
                          const std::function<bool()>& original) {
    return tracker.measureNSDataFromURL(data, url, original);
  };
  // The template arguments are the method's parameters after the path and must match the selector:
  // a bool for `atomically:`, flags and an error pointer for `options:error:`, none for the plain
  // read.
  swizzleMeasured<bool>("writeToFile:atomically:", &kWriteAtomically, write);
  swizzleMeasured<unsigned, std::error_code*>("writeToFile:options:error:", &kWriteOptions, write);
  swizzleMeasured<unsigned, std::error_code*>(
      "initWithContentsOfFile:options:error:", &kReadFileOptions, readFile);
  swizzleMeasured<>("initWithContentsOfFile:", &kReadFile, readFile);
  swizzleMeasured<unsigned, std::error_code*>(
      "initWithContentsOfURL:options:error:", &kReadURLOptions, readURL);
}

}  // namespace rurere
