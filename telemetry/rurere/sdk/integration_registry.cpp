/*
 * Keeps a map from class name to factory under one mutex and makes integrations from it.
 */
#include "telemetry/rurere/sdk/integration_registry.h"

#include <utility>

namespace rurere {

RurereIntegrationRegistry& RurereIntegrationRegistry::shared() {
  static RurereIntegrationRegistry registry;
  return registry;
}

void RurereIntegrationRegistry::registerClass(const std::string& name, Factory factory) {
  const std::lock_guard lock(mutex_);
  factories_[name] = std::move(factory);
}

void RurereIntegrationRegistry::unregisterClass(const std::string& name) {
  const std::lock_guard lock(mutex_);
  factories_.erase(name);
}

std::shared_ptr<RurereIntegrationProtocol> RurereIntegrationRegistry::make(
    const std::string& name) const {
  Factory factory;
  {
    // The factory is copied out and called after the lock is released, because a factory that uses
    // the registry itself would otherwise lock this non-recursive mutex twice.
    const std::lock_guard lock(mutex_);
    const auto found = factories_.find(name);
    if (found == factories_.end()) return nullptr;
    factory = found->second;
  }
  // An empty std::function gives nullptr here instead of throwing, although hasClass reports its
  // name as present.
  return factory ? factory() : nullptr;
}

bool RurereIntegrationRegistry::hasClass(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return factories_.count(name) != 0;
}

}  // namespace rurere
