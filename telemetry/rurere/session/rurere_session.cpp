/*
 * Creates, restores, updates and serializes sessions. Sessions come from the init factories: fresh
 * from the clock, or rebuilt from a stored dictionary in the shape that serialize() writes.
 * Counting an error or ending with a status goes through changed(), which drops the init flag and
 * raises the sequence, so each such update can be ordered after the previous one. The methods
 * share one re-entrant mutex per session, because some of them call others while already holding
 * it.
 */
#include "telemetry/rurere/session/rurere_session.h"

#include <array>
#include <chrono>

#include "platform/system/uuid_text.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/core/shared_date_provider.h"

namespace rurere {
namespace {

// Indexed by the numeric value of RurereSessionState, so the order must match the enum. Both
// session_state_name and the status lookup in initWithJSONObject rely on it.
constexpr std::array<std::string_view, 4> kStateNames = {"ok", "exited", "crashed", "abnormal"};

double secondsBetween(RurereDate from, RurereDate to) {
  return std::chrono::duration<double>(to - from).count();
}

// NSNumber-like: booleans count as the numbers 0 and 1.
std::optional<std::uint64_t> unsignedAt(const platform::ValueDictionary& json,
                                        std::string_view key) {
  const auto* value = json.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto b = value->boolValue(); value->isBool() && b) return *b ? 1 : 0;
  if (!value->isNumber()) return std::nullopt;
  if (const auto u = value->uintValue()) return u;
  // A double is accepted only in the range 0 up to, but not including, 2^64, because casting a
  // value outside it to uint64_t is undefined. NaN fails the comparisons too. Fractions are
  // truncated, so 2.9 becomes 2, while -1.0 yields none.
  if (const auto d = value->doubleValue(); d && *d >= 0 && *d < 18446744073709551616.0) {
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

// The range check keeps a value cast from an arbitrary integer from indexing past the table: 2
// gives "crashed", 7 gives "ok".
std::string session_state_name(RurereSessionState state) {
  const auto index = static_cast<std::uint64_t>(state);
  return std::string(index >= 1 && index <= 3 ? kStateNames[index] : kStateNames[0]);
}

std::string uuid_string(const RurereId& id) {
  return platform::system::uuidText(id.uuid());
}

std::optional<RurereId> uuid_from_string(std::string_view text) {
  const auto bytes = platform::system::parseUuidText(text);
  if (!bytes) return std::nullopt;
  return RurereId(*bytes);
}

std::shared_ptr<RurereSession> RurereSession::initDefault(std::optional<std::string> distinctId) {
  auto session = std::make_shared<RurereSession>(Private{});
  session->sessionId_ = RurereId();
  session->started_ = shared_date_provider()->date();
  session->distinctId_ = std::move(distinctId);
  return session;
}

std::shared_ptr<RurereSession> RurereSession::initWithReleaseName(
    std::optional<std::string> releaseName, std::optional<std::string> distinctId) {
  // The fields are set without the lock because no other thread can hold the new session yet.
  // Setting the flag directly, not through changed(), leaves the sequence at 1.
  auto session = initDefault(std::move(distinctId));
  session->flagInit_ = true;
  session->releaseName_ = std::move(releaseName);
  return session;
}

// Checks all required keys before making the session, so a failure never yields a half-filled one.
// Required are sid, started, status, seq, errors and did; init, attrs, timestamp and duration may
// be absent.
std::shared_ptr<RurereSession> RurereSession::initWithJSONObject(
    const platform::ValueDictionary& json) {
  const auto sid = detail::copyStringAt(json, "sid");
  const auto sessionId = sid ? uuid_from_string(*sid) : std::nullopt;
  if (!sessionId) return nullptr;
  const auto startedText = detail::copyStringAt(json, "started");
  const auto started = startedText ? date_from_iso8601_string(*startedText) : std::nullopt;
  if (!started) return nullptr;
  const auto statusText = detail::copyStringAt(json, "status");
  if (!statusText) return nullptr;
  std::optional<RurereSessionState> status;
  // The index of the matching name is the enum value, so "crashed" at index 2 becomes crashed. An
  // unknown name leaves status empty and the session is rejected, unlike session_state_name, which
  // falls back to "ok".
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (*statusText == kStateNames[i]) status = static_cast<RurereSessionState>(i);
  }
  if (!status) return nullptr;
  const auto sequence = unsignedAt(json, "seq");
  if (!sequence) return nullptr;
  const auto errors = unsignedAt(json, "errors");
  if (!errors) return nullptr;
  auto distinctId = detail::copyStringAt(json, "did");
  if (!distinctId) return nullptr;

  auto session = std::make_shared<RurereSession>(Private{});
  session->sessionId_ = *sessionId;
  session->started_ = *started;
  session->status_ = *status;
  session->sequence_ = *sequence;
  session->errors_ = *errors;
  session->distinctId_ = std::move(distinctId);
  // An absent or wrongly typed init leaves the flag empty, which serialize() treats as a later
  // update. A number counts as true unless it is 0.
  if (const auto* init = json.find("init");
      init != nullptr && (init->isNumber() || init->isBool())) {
    session->flagInit_ = init->isBool() ? *init->boolValue() : init->doubleValue().value_or(0) != 0;
  }
  if (const auto* attrs = json.find("attrs"); attrs != nullptr && attrs->dictionaryValue()) {
    session->releaseName_ = detail::copyStringAt(*attrs->dictionaryValue(), "release");
    session->environment_ = detail::copyStringAt(*attrs->dictionaryValue(), "environment");
  }
  // An unreadable timestamp leaves the field empty instead of rejecting the session.
  if (const auto text = detail::copyStringAt(json, "timestamp")) {
    session->timestamp_ = date_from_iso8601_string(*text);
  }
  if (const auto* duration = json.find("duration"); duration != nullptr && duration->isNumber()) {
    session->duration_ = duration->doubleValue();
  }
  return session;
}

// Reads all fields under this session's lock, so the copy is one consistent state. The setters at
// the end lock the new session's own mutex. The user object is shared with the copy, not cloned.
std::shared_ptr<RurereSession> RurereSession::copy() const {
  const std::lock_guard lock(mutex_);
  auto session = std::make_shared<RurereSession>(Private{});
  session->flagInit_ = flagInit_;
  session->sessionId_ = sessionId_;
  session->started_ = started_;
  session->status_ = status_;
  session->errors_ = errors_;
  session->sequence_ = sequence_;
  session->distinctId_ = distinctId_;
  session->timestamp_ = timestamp_;
  session->duration_ = duration_;
  session->releaseName_ = releaseName_;
  session->setEnvironment(environment_);
  session->setUser(user_);
  return session;
}

// Callers must hold mutex_. Example: a session from initWithReleaseName has init true and sequence
// 1; after incrementErrors() init is empty, sequence is 2 and errors is 1; ending it then gives
// sequence 3.
void RurereSession::changed() {
  flagInit_.reset();
  ++sequence_;
}

void RurereSession::setFlagInit() {
  const std::lock_guard lock(mutex_);
  flagInit_ = true;
}

void RurereSession::endWithStatus(RurereSessionState status, RurereDate timestamp) {
  const std::lock_guard lock(mutex_);
  changed();
  status_ = status;
  // Locks mutex_ again on the same thread, which only works because the mutex is recursive.
  // Keeping the lock throughout means no reader sees the new status without its end time.
  endSessionWithTimestamp(timestamp);
}

void RurereSession::endSessionExitedWithTimestamp(RurereDate timestamp) {
  endWithStatus(RurereSessionState::exited, timestamp);
}

void RurereSession::endSessionCrashedWithTimestamp(RurereDate timestamp) {
  endWithStatus(RurereSessionState::crashed, timestamp);
}

void RurereSession::endSessionAbnormalWithTimestamp(RurereDate timestamp) {
  endWithStatus(RurereSessionState::abnormal, timestamp);
}

void RurereSession::endSessionWithTimestamp(RurereDate timestamp) {
  const std::lock_guard lock(mutex_);
  timestamp_ = timestamp;
  duration_ = secondsBetween(started_, timestamp);
}

void RurereSession::incrementErrors() {
  const std::lock_guard lock(mutex_);
  changed();
  ++errors_;
}

void RurereSession::setErrors(std::uint64_t errors) {
  const std::lock_guard lock(mutex_);
  errors_ = errors;
}

platform::ValueDictionary RurereSession::serialize() const {
  const std::lock_guard lock(mutex_);
  platform::ValueDictionary result;
  result.set("sid", uuid_string(sessionId_));
  result.set("errors", errors_);
  result.set("started", iso8601_string_from_date(started_));
  if (flagInit_) RurereDictionary::setBoolValue(flagInit_, "init", result);
  result.set("status", session_state_name(status_));
  // A session that has not ended reports the current time, without storing it.
  result.set("timestamp",
             iso8601_string_from_date(timestamp_ ? *timestamp_ : shared_date_provider()->date()));
  if (duration_) {
    result.set("duration", *duration_);
  } else if (!flagInit_) {
    result.set("duration", timestamp_ ? secondsBetween(started_, *timestamp_) : 0.0);
  }
  result.set("seq", sequence_);
  if (releaseName_ || environment_) {
    platform::ValueDictionary attrs;
    if (releaseName_) attrs.set("release", *releaseName_);
    if (environment_) attrs.set("environment", *environment_);
    result.set("attrs", std::move(attrs));
  }
  if (distinctId_) result.set("did", *distinctId_);
  return result;
}

// Each getter returns a copy made under the lock. Two getter calls in a row may straddle a change,
// so use copy() or serialize() for values that must belong together.
#define RURERE_SESSION_GETTER(type, name, member) \
  type RurereSession::name() const {              \
    const std::lock_guard lock(mutex_);           \
    return member;                                \
  }
RURERE_SESSION_GETTER(std::optional<bool>, flagInit, flagInit_)
RURERE_SESSION_GETTER(RurereId, sessionId, sessionId_)
RURERE_SESSION_GETTER(RurereDate, started, started_)
RURERE_SESSION_GETTER(RurereSessionState, status, status_)
RURERE_SESSION_GETTER(std::uint64_t, errors, errors_)
RURERE_SESSION_GETTER(std::uint64_t, sequence, sequence_)
RURERE_SESSION_GETTER(std::optional<std::string>, distinctId, distinctId_)
RURERE_SESSION_GETTER(std::optional<RurereDate>, timestamp, timestamp_)
RURERE_SESSION_GETTER(std::optional<double>, duration, duration_)
RURERE_SESSION_GETTER(std::optional<std::string>, releaseName, releaseName_)
RURERE_SESSION_GETTER(std::optional<std::string>, environment, environment_)
RURERE_SESSION_GETTER(std::shared_ptr<RurereUser>, user, user_)
#undef RURERE_SESSION_GETTER

void RurereSession::setEnvironment(std::optional<std::string> environment) {
  const std::lock_guard lock(mutex_);
  environment_ = std::move(environment);
}

// The user is carried along by copy() but is not part of what serialize() writes.
void RurereSession::setUser(std::shared_ptr<RurereUser> user) {
  const std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

}  // namespace rurere
