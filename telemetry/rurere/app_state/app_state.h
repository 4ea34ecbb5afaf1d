// RurereAppState: the snapshot of app and OS state that the on-disk store
// keeps as JSON between launches. A plain value: fill it on one thread, then
// share it read-only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereAppState final : public RurereSerializable {
 public:
  // The boot time is rounded to whole seconds (halves away from zero); the
  // flags start inactive, not terminated, no hang, SDK running.
  RurereAppState(std::optional<std::string> releaseName, std::string osVersion,
                 std::string vendorId, bool isDebugging, RurereDate systemBootTimestamp);

  // nullptr when a required key is missing or of the wrong kind.
  static std::shared_ptr<RurereAppState> initWithJSONObject(const platform::ValueDictionary& json);

  platform::ValueDictionary serialize() const override;

  const std::optional<std::string>& releaseName() const { return releaseName_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& vendorId() const { return vendorId_; }
  bool isDebugging() const { return isDebugging_; }
  RurereDate systemBootTimestamp() const { return systemBootTimestamp_; }

  bool isActive = false;
  bool wasTerminated = false;
  bool isANROngoing = false;
  bool isSDKRunning = true;

 private:
  std::optional<std::string> releaseName_;
  std::string osVersion_;
  std::string vendorId_;
  bool isDebugging_ = false;
  RurereDate systemBootTimestamp_{};
};

}  // namespace rurere
