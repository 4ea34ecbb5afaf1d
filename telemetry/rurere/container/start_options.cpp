/*
 * Holds a single process-wide options pointer behind a mutex; each reader leaves with its own
 * shared_ptr, so options replaced by set() live on while a reader still holds them.
 */
#include "telemetry/rurere/container/start_options.h"

#include <mutex>

#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const RurereOptions> options;
};

Slot& slot() {
  // Never destroyed, so a call during static destruction still finds a live mutex.
  static platform::NoDestructor<Slot> instance;
  return instance.get();
}

}  // namespace

std::shared_ptr<const RurereOptions> RurereStartOptions::current() {
  auto& s = slot();
  const std::lock_guard lock(s.mutex);
  return s.options;
}

void RurereStartOptions::set(std::shared_ptr<const RurereOptions> options) {
  auto& s = slot();
  const std::lock_guard lock(s.mutex);
  s.options = std::move(options);
}

}  // namespace rurere
