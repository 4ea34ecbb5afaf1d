/*
 * Hands out one process-wide date provider, guarded by a mutex and created on first use unless
 * another was installed.
 */
#include "telemetry/rurere/core/shared_date_provider.h"

#include <mutex>

#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

struct Holder {
  std::mutex mutex;
  std::shared_ptr<const RurereCurrentDateProvider> provider;
};

Holder& holder() {
  static platform::NoDestructor<Holder> instance;
  return instance.get();
}

}  // namespace

std::shared_ptr<const RurereCurrentDateProvider> shared_date_provider() {
  auto& h = holder();
  const std::lock_guard lock(h.mutex);
  // Creating it under the lock gives simultaneous first callers the same object. A reset to
  // nullptr brings the next call back here.
  if (!h.provider) h.provider = std::make_shared<const RurereCurrentDateProvider>();
  return h.provider;
}

void set_shared_date_provider(std::shared_ptr<const RurereCurrentDateProvider> provider) {
  auto& h = holder();
  const std::lock_guard lock(h.mutex);
  h.provider = std::move(provider);
}

}  // namespace rurere
