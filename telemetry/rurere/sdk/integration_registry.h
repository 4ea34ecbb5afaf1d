// RurereIntegrationRegistry: integrations made by class name, as the options
// list them. Each integration class registers a factory under its name (for
// example at static initialisation of its own file, or in the app's start
// code). Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "telemetry/rurere/integrations/integration_protocol.h"

namespace rurere {

class RurereIntegrationRegistry final {
 public:
  using Factory = std::function<std::shared_ptr<RurereIntegrationProtocol>()>;

  static RurereIntegrationRegistry& shared();
  // Replaces an earlier factory of the same name.
  void registerClass(const std::string& name, Factory factory);
  void unregisterClass(const std::string& name);
  // nullptr when no class of that name is registered.
  std::shared_ptr<RurereIntegrationProtocol> make(const std::string& name) const;
  bool hasClass(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Factory> factories_;
};

}  // namespace rurere
