/*
 * Converts a snapshot of app and OS state to and from a JSON dictionary. Construction rounds the
 * boot time, serialize writes the fields under fixed keys, and initWithJSONObject reads the same
 * keys back and rejects the whole object if a required one is unusable. The two key lists must
 * stay in step, or state saved at one launch can't be read at the next.
 */
#include "telemetry/rurere/app_state/app_state.h"

#include <chrono>
#include <cmath>

#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/internal_util.h"

namespace rurere {
namespace {

// A JSON boolean or number, read by its truth value.
std::optional<bool> flagAt(const platform::ValueDictionary& json, std::string_view key) {
  const auto* value = json.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->isBool()) return value->boolValue();
  // A number is true unless it is zero; one with no double value counts as 0.
  if (value->isNumber()) return value->doubleValue().value_or(0) != 0;
  return std::nullopt;
}

}  // namespace

RurereAppState::RurereAppState(std::optional<std::string> releaseName, std::string osVersion,
                               std::string vendorId, bool isDebugging,
                               RurereDate systemBootTimestamp)
    : releaseName_(std::move(releaseName)),
      osVersion_(std::move(osVersion)),
      vendorId_(std::move(vendorId)),
      isDebugging_(isDebugging) {
  const double seconds =
      std::chrono::duration<double>(systemBootTimestamp.time_since_epoch()).count();
  // 1000.6 seconds becomes 1001, and 1000.4 becomes 1000.
  systemBootTimestamp_ = RurereDate(std::chrono::duration_cast<RurereDate::duration>(
      std::chrono::duration<double>(std::round(seconds))));
}

std::shared_ptr<RurereAppState> RurereAppState::initWithJSONObject(
    const platform::ValueDictionary& json) {
  const auto isDebugging = flagAt(json, "is_debugging");
  const auto isActive = flagAt(json, "is_active");
  const auto wasTerminated = flagAt(json, "was_terminated");
  const auto isANROngoing = flagAt(json, "is_anr_ongoing");
  // These four have no default: a missing flag is not taken as false.
  if (!isDebugging || !isActive || !wasTerminated || !isANROngoing) return nullptr;
  const auto* osVersion = detail::stringAt(json, "os_version");
  const auto* vendorId = detail::stringAt(json, "vendor_id");
  const auto* bootText = detail::stringAt(json, "system_boot_timestamp");
  if (osVersion == nullptr || vendorId == nullptr || bootText == nullptr) return nullptr;
  const auto boot = date_from_iso8601_string(*bootText);
  if (!boot) return nullptr;
  // Optional, to match serialize, which leaves the key out when there is no release name.
  const auto* release = detail::stringAt(json, "release_name");

  auto state = std::make_shared<RurereAppState>(
      release ? std::optional<std::string>(*release) : std::nullopt, *osVersion, *vendorId,
      *isDebugging, *boot);
  // The stored time was written from a rounded value; keep it exactly.
  state->systemBootTimestamp_ = *boot;
  state->isActive = *isActive;
  state->wasTerminated = *wasTerminated;
  state->isANROngoing = *isANROngoing;
  // Unlike the flags above, a missing or unusable value is accepted and read as running, the same
  // as the member's default.
  state->isSDKRunning = flagAt(json, "is_sdk_running").value_or(true);
  return state;
}

platform::ValueDictionary RurereAppState::serialize() const {
  platform::ValueDictionary result;
  result.set("is_debugging", isDebugging_);
  result.set("is_active", isActive);
  result.set("was_terminated", wasTerminated);
  result.set("is_anr_ongoing", isANROngoing);
  result.set("is_sdk_running", isSDKRunning);
  if (releaseName_) result.set("release_name", *releaseName_);
  result.set("os_version", osVersion_);
  result.set("vendor_id", vendorId_);
  result.set("system_boot_timestamp", iso8601_string_from_date(systemBootTimestamp_));
  return result;
}

}  // namespace rurere
