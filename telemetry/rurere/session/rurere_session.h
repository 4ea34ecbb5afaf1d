// RurereSession: one release-health session (a run of the app from start to
// exit, crash or abnormal end) with its error count and update sequence.
//
// Every mutation and serialize() run under the session's re-entrant lock, so
// any thread may call them; the hub hands copies (copy()) to other threads so
// a serialized update is not changed by later increments.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/core/serializable.h"
#include "telemetry/rurere/core/user.h"

namespace rurere {

enum class RurereSessionState : std::uint64_t {
  ok = 0,
  exited = 1,
  crashed = 2,
  abnormal = 3,
};

// "exited", "crashed", "abnormal" for 1 to 3; "ok" for every other value.
std::string session_state_name(RurereSessionState state);

// The UUID as upper-case text with hyphens ("8-4-4-4-12").
std::string uuid_string(const RurereId& id);
// Parses exactly the 8-4-4-4-12 hexadecimal form (either case); none for
// anything else, so a malformed text is never taken for the all-zero id.
std::optional<RurereId> uuid_from_string(std::string_view text);

class RurereSession final : public RurereSerializable {
 public:
  // A new random id, started now (shared date provider), status ok, no
  // errors, sequence 1 and the given distinct id.
  static std::shared_ptr<RurereSession> initDefault(std::optional<std::string> distinctId);
  // initDefault plus the init flag and the release name: what the hub makes.
  static std::shared_ptr<RurereSession> initWithReleaseName(std::optional<std::string> releaseName,
                                                            std::optional<std::string> distinctId);
  // A stored session; nullptr when a required key is missing or invalid.
  static std::shared_ptr<RurereSession> initWithJSONObject(const platform::ValueDictionary& json);

  // Only for the factories above (make_shared needs a public constructor).
  struct Private {};
  explicit RurereSession(Private) {}
  RurereSession(const RurereSession&) = delete;
  RurereSession& operator=(const RurereSession&) = delete;
  ~RurereSession() override = default;

  // A new session with every field of this one.
  std::shared_ptr<RurereSession> copy() const;

  void setFlagInit();
  void endSessionExitedWithTimestamp(RurereDate timestamp);
  void endSessionCrashedWithTimestamp(RurereDate timestamp);
  void endSessionAbnormalWithTimestamp(RurereDate timestamp);
  // Sets the end time and the duration; leaves the status alone.
  void endSessionWithTimestamp(RurereDate timestamp);
  void incrementErrors();
  // Carries errors counted before the session; not a change of the session.
  void setErrors(std::uint64_t errors);

  platform::ValueDictionary serialize() const override;

  std::optional<bool> flagInit() const;
  RurereId sessionId() const;
  RurereDate started() const;
  RurereSessionState status() const;
  std::uint64_t errors() const;
  std::uint64_t sequence() const;
  std::optional<std::string> distinctId() const;
  std::optional<RurereDate> timestamp() const;
  std::optional<double> duration() const;
  std::optional<std::string> releaseName() const;
  std::optional<std::string> environment() const;
  void setEnvironment(std::optional<std::string> environment);
  std::shared_ptr<RurereUser> user() const;
  void setUser(std::shared_ptr<RurereUser> user);

 private:
  void changed();
  void endWithStatus(RurereSessionState status, RurereDate timestamp);

  mutable std::recursive_mutex mutex_;
  std::optional<bool> flagInit_;
  RurereId sessionId_;
  RurereDate started_{};
  RurereSessionState status_ = RurereSessionState::ok;
  std::uint64_t errors_ = 0;
  std::uint64_t sequence_ = 1;
  std::optional<std::string> distinctId_;
  std::optional<RurereDate> timestamp_;
  std::optional<double> duration_;
  std::optional<std::string> releaseName_;
  std::optional<std::string> environment_;
  std::shared_ptr<RurereUser> user_;
};

}  // namespace rurere
