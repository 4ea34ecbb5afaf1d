/*
 * Routes file reads and writes of data objects through a tracker by replacing five methods of
 * Data's class. startWithOptions builds the tracker, enables it, publishes it under mutex_ and
 * then installs the replacements. Each replacement wraps the original method in a callable and
 * hands that to the current tracker, or runs it directly when there is none. stop disables the
 * tracker but leaves the replacements and the pointer in place, so later calls still pass through
 * it.
 */
#include "telemetry/Sources/Rurere/file_io/nsdata_swizzling.h"

#include <functional>
#include <string>

#include "platform/runtime/no_destructor.h"
#include "telemetry/Sources/Rurere/container/dependency_container.h"
#include "telemetry/Sources/Rurere/integrations/swizzle.h"
#include "telemetry/Sources/Rurere/threads/thread_inspector.h"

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

// The key counts by its address, not its value, so callers pass a namespace-scope constant whose
// address stays the same for the whole run.
void swizzle(std::string_view selector, const RurereSwizzle::ImpFactory& factory, const void* key) {
  RurereSwizzle::swizzleInstanceMethod(selector, Data::dataClass(), factory,
                                       RurereSwizzleMode::OncePerClassAndSuperclasses, key);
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
  // Enabled before it is published, so a replacement that picks up this tracker does not find it
  // still waiting to be enabled.
  tracker->enable();
  {
    // The lock covers just the pointer swap. A call already running keeps the earlier tracker
    // alive through its own shared_ptr.
    const std::lock_guard lock(mutex_);
    dataTracker_ = std::move(tracker);
  }
  // Comes after the swap so that the first call through a replacement already finds a tracker.
  swizzleNSData();
}

void RurereNSDataSwizzling::stop() {
  // Works on a copy, so disable runs without mutex_ held. Before the first start the pointer is
  // null and nothing happens.
  const auto tracker = dataTracker();
  if (tracker) tracker->disable();
}

std::shared_ptr<RurereNSDataTracker> RurereNSDataSwizzling::dataTracker() const {
  // Hands out a counted copy: the caller can use the tracker throughout a slow file operation
  // without the lock, even if another start replaces dataTracker_ meanwhile.
  const std::lock_guard lock(mutex_);
  return dataTracker_;
}

void RurereNSDataSwizzling::swizzleNSData() {
  swizzle(
      "writeToFile:atomically:",
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string, bool>(
            std::function<bool(Object&, std::string, bool)>([info](Object& self, std::string path,
                                                                   bool atomically) {
              // Captures self and the arguments by reference, so it is valid only while this call
              // is on the stack.
              const auto original = [&] {
                return info->callOriginal<bool, std::string, bool>(self, path, atomically);
              };
              // Looked up on each call rather than captured at installation, so a tracker from a
              // later start is used without replacing the method again.
              const auto tracker = shared().dataTracker();
              if (!tracker) return original();
              // The downcast relies on the replacement being installed on Data's class, which
              // makes self a Data object.
              return tracker->measureNSDataWriteToFile(static_cast<Data&>(self), path, original);
            }));
      },
      &kWriteAtomically);
  swizzle(
      "writeToFile:options:error:",
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string, unsigned, std::error_code*>(
            std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
                [info](Object& self, std::string path, unsigned options, std::error_code* error) {
                  // The caller's error pointer goes straight to the original method; the tracker
                  // is given just the object, the path and this callable.
                  const auto original = [&] {
                    return info->callOriginal<bool, std::string, unsigned, std::error_code*>(
                        self, path, options, error);
                  };
                  const auto tracker = shared().dataTracker();
                  if (!tracker) return original();
                  return tracker->measureNSDataWriteToFile(static_cast<Data&>(self), path,
                                                           original);
                }));
      },
      &kWriteOptions);
  swizzle(
      "initWithContentsOfFile:options:error:",
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string, unsigned, std::error_code*>(
            std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
                [info](Object& self, std::string path, unsigned options, std::error_code* error) {
                  const auto original = [&] {
                    return info->callOriginal<bool, std::string, unsigned, std::error_code*>(
                        self, path, options, error);
                  };
                  const auto tracker = shared().dataTracker();
                  if (!tracker) return original();
                  return tracker->measureNSDataFromFile(static_cast<Data&>(self), path, original);
                }));
      },
      &kReadFileOptions);
  swizzle(
      "initWithContentsOfFile:",
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string>(
            std::function<bool(Object&, std::string)>([info](Object& self, std::string path) {
              const auto original = [&] {
                return info->callOriginal<bool, std::string>(self, path);
              };
              const auto tracker = shared().dataTracker();
              if (!tracker) return original();
              return tracker->measureNSDataFromFile(static_cast<Data&>(self), path, original);
            }));
      },
      &kReadFile);
  swizzle(
      "initWithContentsOfURL:options:error:",
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string, unsigned, std::error_code*>(
            std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
                [info](Object& self, std::string url, unsigned options, std::error_code* error) {
                  const auto original = [&] {
                    return info->callOriginal<bool, std::string, unsigned, std::error_code*>(
                        self, url, options, error);
                  };
                  const auto tracker = shared().dataTracker();
                  if (!tracker) return original();
                  // The URL text is passed on as received, to a separate tracker method from the
                  // one for paths.
                  return tracker->measureNSDataFromURL(static_cast<Data&>(self), url, original);
                }));
      },
      &kReadURLOptions);
}

}  // namespace rurere
