// RurereScopeObserver: what a scope tells its mirror (the crash recorder's
// copy of the scope) about every change. Called on the thread that changes
// the scope, under the scope's lock: implementations must not call back into
// the scope.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/user.h"

namespace rurere {

class RurereScopeObserver {
 public:
  virtual ~RurereScopeObserver() = default;
  virtual void setUser(const std::shared_ptr<RurereUser>& user) = 0;
  virtual void setTags(const std::optional<std::map<std::string, std::string>>& tags) = 0;
  virtual void setExtras(const std::optional<platform::ValueDictionary>& extras) = 0;
  virtual void setContext(const std::optional<platform::ValueDictionary>& context) = 0;
  virtual void setDist(const std::optional<std::string>& dist) = 0;
  virtual void setEnvironment(const std::optional<std::string>& environment) = 0;
  virtual void setFingerprint(const std::optional<std::vector<std::string>>& fingerprint) = 0;
  virtual void setLevel(RurereEventLevel level) = 0;
  virtual void addSerializedBreadcrumb(const platform::ValueDictionary& crumb) = 0;
  virtual void clearBreadcrumbs() = 0;
  virtual void clear() = 0;
};

}  // namespace rurere
