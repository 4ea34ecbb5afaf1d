// RurereEvent: the record every capture path produces, serialized into the
// event JSON the ingestion server reads. Subclasses (replay events,
// transactions) start from serialize() and add or replace keys.
//
// Not synchronised: the capturing thread fills and serializes an event; no
// other thread may change it meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/message.h"
#include "telemetry/rurere/core/request.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/core/user.h"

namespace rurere {

class RurereEvent : public RurereSerializable {
 public:
  // Level none.
  RurereEvent();
  // A new event id, the level, platform "cocoa" and the shared date
  // provider's now.
  explicit RurereEvent(RurereEventLevel level);
  // Level error, keeping the error.
  explicit RurereEvent(const platform::Error& error);
  ~RurereEvent() override = default;

  // An absent timestamp is set to now first (and kept).
  platform::ValueDictionary serialize() const override;
  platform::Value::Array serializeBreadcrumbs() const;

  // One exception, of type "App Hanging".
  bool isAppHangEvent() const;
  // One exception whose mechanism is one of the diagnostics kinds.
  bool isMetricKitEvent() const;

  bool isCrashEvent = false;
  RurereId eventId;
  std::shared_ptr<RurereMessage> message;
  std::optional<platform::Error> error;
  mutable std::optional<RurereDate> timestamp;
  std::optional<RurereDate> startTimestamp;
  RurereEventLevel level = RurereEventLevel::none;
  std::optional<std::string> platform = "cocoa";
  std::optional<std::string> logger;
  std::optional<std::string> serverName;
  std::optional<std::string> releaseName;
  std::optional<std::string> dist;
  std::optional<std::string> environment;
  std::optional<std::string> transaction;
  std::optional<std::string> type;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<platform::ValueDictionary> extra;
  std::optional<platform::ValueDictionary> sdk;
  std::optional<platform::ValueDictionary> modules;
  std::optional<std::vector<std::string>> fingerprint;
  std::shared_ptr<RurereUser> user;
  std::optional<platform::ValueDictionary> context;
  std::optional<std::vector<std::shared_ptr<RurereThread>>> threads;
  std::optional<std::vector<std::shared_ptr<RurereException>>> exceptions;
  std::shared_ptr<RurereStacktrace> stacktrace;
  std::optional<std::vector<std::shared_ptr<RurereDebugMeta>>> debugMeta;
  std::optional<std::vector<std::shared_ptr<RurereBreadcrumb>>> breadcrumbs;
  std::shared_ptr<RurereRequest> request;
  std::optional<platform::Value::Array> serializedBreadcrumbs;
  std::uint64_t startSystemTime = 0;
  std::uint64_t endSystemTime = 0;
};

// Seconds since 1970 as a floating-point number.
double seconds_since_1970(RurereDate date);

}  // namespace rurere
