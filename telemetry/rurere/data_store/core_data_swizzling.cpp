/*
 * Routes the managed-object context's fetch and save through a tracker that can be swapped or
 * dropped at run time. Each replaced method asks the shared instance for the current tracker on
 * every call, then either hands it the call together with a closure over the previous
 * implementation, or runs that closure directly. The tracker pointer is the only state shared
 * between callers and start or stop, and the mutex guards it.
 */
#include "telemetry/rurere/data_store/core_data_swizzling.h"

#include <functional>
#include <string>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/integrations/swizzle.h"

namespace rurere {

namespace {

namespace ds = platform::datastore;
using platform::runtime::Implementation;
using platform::runtime::Object;
using InfoPtr = std::shared_ptr<const RurereSwizzleInfo>;

// One key per replaced selector: their addresses tell the records apart.
constexpr char kFetchKey = 0;
constexpr char kSaveKey = 0;

}  // namespace

// NoDestructor keeps the instance alive through process exit, since the replaced methods may still
// reach for it then.
RurereCoreDataSwizzling& RurereCoreDataSwizzling::sharedInstance() {
  static platform::NoDestructor<RurereCoreDataSwizzling> instance;
  return instance.get();
}

void RurereCoreDataSwizzling::startWithTracker(std::shared_ptr<RurereCoreDataTracker> tracker) {
  // Runs before the lock is taken, so replacing the methods never happens under mutex_. A call
  // arriving between the two steps finds no tracker and goes straight to the previous
  // implementation.
  std::call_once(swizzled_, [this] { swizzleCoreData(); });
  const std::lock_guard lock(mutex_);
  coreDataTracker_ = std::move(tracker);
}

void RurereCoreDataSwizzling::stop() {
  const std::lock_guard lock(mutex_);
  coreDataTracker_ = nullptr;
}

// Returns a copy, so a call already under way keeps its tracker alive even if stop() runs
// meanwhile.
std::shared_ptr<RurereCoreDataTracker> RurereCoreDataSwizzling::coreDataTracker() const {
  const std::lock_guard lock(mutex_);
  return coreDataTracker_;
}

void RurereCoreDataSwizzling::swizzleCoreData() {
  auto& contextClass = ds::ManagedObjectContext::contextClass();
  RurereSwizzle::swizzleInstanceMethod(
      ds::ManagedObjectContext::kFetchSelector, contextClass,
      [](const InfoPtr& info) {
        using Signature = ds::FetchResult(Object&, const ds::FetchRequest*, std::string*);
        return Implementation::make<ds::FetchResult, const ds::FetchRequest*, std::string*>(
            std::function<Signature>([info](Object& self, const ds::FetchRequest* request,
                                            std::string* error) {
              // Captures by reference, so it is valid only during this call; the tracker must not
              // keep it.
              const auto original = [&](const ds::FetchRequest& r, std::string* e) {
                return info->callOriginal<ds::FetchResult, const ds::FetchRequest*, std::string*>(
                    self, &r, e);
              };
              const auto tracker = sharedInstance().coreDataTracker();
              if (!tracker) return original(*request, error);
              return tracker->managedObjectContextExecuteFetchRequest(
                  static_cast<ds::ManagedObjectContext&>(self), *request, error, original);
            }));
      },
      RurereSwizzleMode::OncePerClassAndSuperclasses, &kFetchKey);
  RurereSwizzle::swizzleInstanceMethod(
      ds::ManagedObjectContext::kSaveSelector, contextClass,
      [](const InfoPtr& info) {
        return Implementation::make<bool, std::string*>(
            std::function<bool(Object&, std::string*)>([info](Object& self, std::string* error) {
              const auto original = [&](std::string* e) {
                return info->callOriginal<bool, std::string*>(self, e);
              };
              const auto tracker = sharedInstance().coreDataTracker();
              if (!tracker) return original(error);
              return tracker->managedObjectContextSave(static_cast<ds::ManagedObjectContext&>(self),
                                                       error, original);
            }));
      },
      RurereSwizzleMode::OncePerClassAndSuperclasses, &kSaveKey);
}

}  // namespace rurere
