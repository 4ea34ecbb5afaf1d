/*
 * Keeps the data that is added to events and sessions, and mirrors changes to registered
 * observers. One mutex guards the data and a second one guards the span alone; methods that need
 * both take them one after the other, not nested. Setters store the value and then notify the
 * observers, while getters hand out copies. applyToEvent() brings it together by merging the
 * stored data into an event, with a precedence that differs from field to field.
 */
#include "telemetry/rurere/scope/scope.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/performance/span.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "telemetry/rurere/session/rurere_session.h"

namespace rurere {

RurereScope::RurereScope(std::int64_t maxBreadcrumbs) : maxBreadcrumbs_(maxBreadcrumbs) {}

std::shared_ptr<RurereScope> RurereScope::initWithScope(const RurereScope& other) {
  auto scope = std::make_shared<RurereScope>(other.maxBreadcrumbs_);
  {
    // Held over all the fields so that the copy is one consistent state of the other scope. The
    // new scope needs no lock, as no other thread can reach it yet.
    const std::lock_guard lock(other.mutex_);
    scope->extras_ = other.extras_;
    scope->tags_ = other.tags_;
    scope->context_ = other.context_;
    // Copies the list but shares the breadcrumb objects; the user below is duplicated instead, so
    // that later edits to one scope's user do not show in the other. Observers are not carried
    // over.
    scope->breadcrumbs_ = other.breadcrumbs_;
    scope->fingerprint_ = other.fingerprint_;
    scope->attachments_ = other.attachments_;
    scope->user_ = other.user_ ? other.user_->copy() : nullptr;
    scope->dist_ = other.dist_;
    scope->environment_ = other.environment_;
    scope->level_ = other.level_;
    scope->replayId_ = other.replayId_;
  }
  // Read through span(), which takes the span's own mutex, after the data lock is released.
  scope->span_ = other.span();
  return scope;
}

void RurereScope::setTagValue(const std::optional<std::string>& value, const std::string& key) {
  // The lock stays held while observers are told, so they receive the tag maps in the order in
  // which the changes were made. Each gets the whole map, not just the changed key.
  const std::lock_guard lock(mutex_);
  if (value) {
    tags_[key] = *value;
  } else {
    // An empty value means removal, which removeTagForKey() relies on; erasing a key that does not
    // exist does nothing.
    tags_.erase(key);
  }
  for (const auto& observer : observers_) observer->setTags(tags_);
}

void RurereScope::removeTagForKey(const std::string& key) {
  setTagValue(std::nullopt, key);
}

// Merges rather than replaces: {a: 1} given {a: 2, b: 3} becomes {a: 2, b: 3}, and keys not named
// stay. An empty optional changes nothing and does not notify.
void RurereScope::setTags(const std::optional<std::map<std::string, std::string>>& tags) {
  if (!tags) return;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, value] : *tags) tags_[key] = value;
  for (const auto& observer : observers_) observer->setTags(tags_);
}

void RurereScope::setExtraValue(const std::optional<platform::Value>& value,
                                const std::string& key) {
  const std::lock_guard lock(mutex_);
  if (value) {
    extras_[key] = *value;
  } else {
    extras_.erase(key);
  }
  for (const auto& observer : observers_) observer->setExtras(extras_);
}

void RurereScope::removeExtraForKey(const std::string& key) {
  setExtraValue(std::nullopt, key);
}

// Merges like setTags(): existing keys are overwritten and the others are kept.
void RurereScope::setExtras(const std::optional<platform::ValueDictionary>& extras) {
  if (!extras) return;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, value] : *extras) extras_[key] = value;
  for (const auto& observer : observers_) observer->setExtras(extras_);
}

void RurereScope::setContextValue(const std::optional<platform::ValueDictionary>& value,
                                  const std::string& key) {
  const std::lock_guard lock(mutex_);
  if (value) {
    // Replaces the whole dictionary stored under this key; its inner entries are not merged with
    // the former ones.
    context_[key] = platform::Value(*value);
  } else {
    context_.erase(key);
  }
  for (const auto& observer : observers_) observer->setContext(context_);
}

void RurereScope::removeContextForKey(const std::string& key) {
  setContextValue(std::nullopt, key);
}

// Stores the caller's object itself, not a copy, and null removes the user. Observers are called
// after the lock is released and get the argument, so the guarded member is not read outside the
// lock.
void RurereScope::setUser(std::shared_ptr<RurereUser> user) {
  {
    const std::lock_guard lock(mutex_);
    user_ = user;
  }
  for (const auto& observer : observers_) observer->setUser(user);
}

void RurereScope::setDist(std::optional<std::string> dist) {
  {
    const std::lock_guard lock(mutex_);
    dist_ = dist;
  }
  for (const auto& observer : observers_) observer->setDist(dist);
}

void RurereScope::setEnvironment(std::optional<std::string> environment) {
  {
    const std::lock_guard lock(mutex_);
    environment_ = environment;
  }
  for (const auto& observer : observers_) observer->setEnvironment(environment);
}

void RurereScope::setFingerprint(const std::optional<std::vector<std::string>>& fingerprint) {
  const std::lock_guard lock(mutex_);
  // No fingerprint is stored as an empty list, which serialize() and applyToEvent() both treat as
  // not set.
  fingerprint_ = fingerprint.value_or(std::vector<std::string>{});
  for (const auto& observer : observers_) observer->setFingerprint(fingerprint_);
}

void RurereScope::setLevel(RurereEventLevel level) {
  {
    const std::lock_guard lock(mutex_);
    level_ = level;
  }
  for (const auto& observer : observers_) observer->setLevel(level);
}

void RurereScope::addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb) {
  // A limit below 1 turns breadcrumbs off, and observers are then not told of them either.
  if (maxBreadcrumbs_ < 1 || !crumb) return;
  RURERE_LOG_DEBUG("Add breadcrumb: " + crumb->description());
  const std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(crumb);
  // Each call adds one crumb, so dropping one is enough to return to the limit. With a limit of 3,
  // adding D to A, B, C leaves B, C, D.
  if (static_cast<std::int64_t>(breadcrumbs_.size()) > maxBreadcrumbs_) {
    breadcrumbs_.erase(breadcrumbs_.begin());
  }
  // Unlike the tag and extra setters, this passes on just the new crumb; observers are not told
  // that an old one was dropped.
  for (const auto& observer : observers_) observer->addSerializedBreadcrumb(crumb->serialize());
}

void RurereScope::clearBreadcrumbs() {
  const std::lock_guard lock(mutex_);
  breadcrumbs_.clear();
  for (const auto& observer : observers_) observer->clearBreadcrumbs();
}

// Works in separate locked steps because clearAttachments() takes the same mutex itself. Another
// thread can therefore see a partly cleared scope. The replay id, the propagation context and the
// observers are kept.
void RurereScope::clear() {
  {
    const std::lock_guard lock(mutex_);
    breadcrumbs_.clear();
    tags_.clear();
    extras_.clear();
    context_.clear();
    fingerprint_.clear();
  }
  clearAttachments();
  setSpan(nullptr);
  {
    const std::lock_guard lock(mutex_);
    user_.reset();
    dist_.reset();
    environment_.reset();
    level_ = RurereEventLevel::none;
  }
  // One call at the end stands for all the steps above, so observers get no separate message for
  // each field.
  for (const auto& observer : observers_) observer->clear();
}

void RurereScope::setSpan(std::shared_ptr<RurereSpan> span) {
  const std::lock_guard lock(spanMutex_);
  span_ = std::move(span);
}

void RurereScope::useSpan(
    const std::function<void(const std::shared_ptr<RurereSpan>&)>& block) const {
  // span() releases its lock before the block runs, so the block may itself call setSpan(). It
  // receives null when no span is set.
  block(span());
}

void RurereScope::setReplayId(std::optional<std::string> replayId) {
  const std::lock_guard lock(mutex_);
  replayId_ = std::move(replayId);
}

void RurereScope::addAttachment(RurereAttachment attachment) {
  const std::lock_guard lock(mutex_);
  attachments_.push_back(std::move(attachment));
}

void RurereScope::addCrashReportAttachmentInPath(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().string();
  // The file name alone decides: this exact name gets the JSON content type and the view hierarchy
  // type, and any other file is attached by its path only.
  if (name == "view-hierarchy.json") {
    addAttachment(RurereAttachment::initWithPath(path, name, "application/json",
                                                 RurereAttachmentType::viewHierarchy));
  } else {
    addAttachment(RurereAttachment::initWithPath(path));
  }
}

void RurereScope::clearAttachments() {
  const std::lock_guard lock(mutex_);
  attachments_.clear();
}

void RurereScope::addObserver(std::shared_ptr<RurereScopeObserver> observer) {
  // A new observer is not sent the current state; it learns of a field at the next change.
  if (observer) observers_.push_back(std::move(observer));
}

// Returns a copy, as the getters below do, so callers can iterate over it without holding the
// lock.
std::map<std::string, std::string> RurereScope::tags() const {
  const std::lock_guard lock(mutex_);
  return tags_;
}
platform::ValueDictionary RurereScope::extras() const {
  const std::lock_guard lock(mutex_);
  return extras_;
}
platform::ValueDictionary RurereScope::context() const {
  const std::lock_guard lock(mutex_);
  return context_;
}
std::vector<std::shared_ptr<RurereBreadcrumb>> RurereScope::breadcrumbs() const {
  const std::lock_guard lock(mutex_);
  return breadcrumbs_;
}
std::vector<std::string> RurereScope::fingerprints() const {
  const std::lock_guard lock(mutex_);
  return fingerprint_;
}
std::vector<RurereAttachment> RurereScope::attachments() const {
  const std::lock_guard lock(mutex_);
  return attachments_;
}
std::shared_ptr<RurereSpan> RurereScope::span() const {
  const std::lock_guard lock(spanMutex_);
  return span_;
}
std::optional<std::string> RurereScope::replayId() const {
  const std::lock_guard lock(mutex_);
  return replayId_;
}
// Only the pointer is copied. The user object is shared with the scope, so code that wants to
// change it should work on a copy, as applyToEvent() does.
std::shared_ptr<RurereUser> RurereScope::userObject() const {
  const std::lock_guard lock(mutex_);
  return user_;
}
std::optional<std::string> RurereScope::distString() const {
  const std::lock_guard lock(mutex_);
  return dist_;
}
std::optional<std::string> RurereScope::environmentString() const {
  const std::lock_guard lock(mutex_);
  return environment_;
}
RurereEventLevel RurereScope::levelEnum() const {
  const std::lock_guard lock(mutex_);
  return level_;
}
RurerePropagationContext RurereScope::propagationContext() const {
  const std::lock_guard lock(mutex_);
  return propagationContext_;
}
void RurereScope::setPropagationContext(RurerePropagationContext context) {
  const std::lock_guard lock(mutex_);
  propagationContext_ = std::move(context);
}

platform::Value::Array RurereScope::serializeBreadcrumbs() const {
  platform::Value::Array result;
  // Iterates over the copy from breadcrumbs(), so the crumbs are serialized without the lock held.
  for (const auto& crumb : breadcrumbs()) result.emplace_back(crumb->serialize());
  return result;
}

platform::ValueDictionary RurereScope::serialize() const {
  // Held throughout so that the result shows one state. The fields are read directly here, since
  // the getters would take this mutex again. Fields that are empty or unset leave their key out.
  const std::lock_guard lock(mutex_);
  platform::ValueDictionary result;
  if (!tags_.empty()) {
    platform::ValueDictionary tags;
    for (const auto& [key, value] : tags_) tags[key] = value;
    result["tags"] = std::move(tags);
  }
  if (!extras_.empty()) result["extra"] = extras_;
  if (!context_.empty()) result["context"] = context_;
  if (user_) result["user"] = user_->serialize();
  if (dist_) result["dist"] = *dist_;
  if (environment_) result["environment"] = *environment_;
  if (replayId_) result["replay_id"] = *replayId_;
  if (!fingerprint_.empty()) {
    platform::Value::Array fingerprint;
    for (const auto& part : fingerprint_) fingerprint.emplace_back(part);
    result["fingerprint"] = std::move(fingerprint);
  }
  if (level_ != RurereEventLevel::none) result["level"] = level_name(level_);
  if (!breadcrumbs_.empty()) {
    platform::Value::Array crumbs;
    for (const auto& crumb : breadcrumbs_) crumbs.emplace_back(crumb->serialize());
    result["breadcrumbs"] = std::move(crumbs);
  }
  return result;
}

void RurereScope::applyToSession(RurereSession& session) const {
  const auto user = userObject();
  // The session gets its own copy of the user. A user or environment missing from the scope leaves
  // the session's value as it was.
  if (user) session.setUser(user->copy());
  const auto environment = environmentString();
  if (environment) session.setEnvironment(environment);
}

// Changes the given event in place and returns the same pointer; a null event comes straight back.
// For tags and extras the event's entries win, while fingerprint, breadcrumbs, dist and
// environment are filled in only where the event has none. The scope's user and level, when set,
// replace the event's.
std::shared_ptr<RurereEvent> RurereScope::applyToEvent(const std::shared_ptr<RurereEvent>& event,
                                                       std::int64_t maxBreadcrumb) const {
  if (!event) return event;
  {
    const std::lock_guard lock(mutex_);
    // Starts from the scope's tags and writes the event's over them: scope {a: 1, b: 2} with event
    // {b: 3} gives {a: 1, b: 3}.
    auto tags = tags_;
    if (event->tags) {
      for (const auto& [key, value] : *event->tags) tags[key] = value;
    }
    event->tags = std::move(tags);

    auto extras = extras_;
    if (event->extra) {
      for (const auto& [key, value] : *event->extra) extras[key] = value;
    }
    event->extra = std::move(extras);

    if (!fingerprint_.empty() && !event->fingerprint) event->fingerprint = fingerprint_;

    if (!event->breadcrumbs) {
      // Bounds the count on both sides so that the iterator range below stays valid: 5 stored
      // crumbs with a limit of 3 give 3, with a limit of 10 give 5, and with a limit of -1 give 0.
      const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(breadcrumbs_.size()),
                                                std::max<std::int64_t>(maxBreadcrumb, 0));
      event->breadcrumbs = std::vector<std::shared_ptr<RurereBreadcrumb>>(
          breadcrumbs_.begin(), breadcrumbs_.begin() + count);
    }

    if (user_) event->user = user_->copy();
    if (!event->dist && dist_) event->dist = dist_;
    if (!event->environment && environment_) event->environment = environment_;
    if (level_ != RurereEventLevel::none) event->level = level_;
  }

  // Called after the block above has released the mutex, because context() locks it again. The
  // copy is then completed locally, leaving the scope's own context unchanged.
  auto context = this->context();
  if (event->context) RurereDictionary::mergeEntriesFromDictionary(*event->context, context);
  if (const auto span = this->span()) {
    // A transaction event keeps its own name. Other events take the tracer's name, provided the
    // scope's span is a tracer and not a child span.
    if (event->type != std::optional<std::string>("transaction")) {
      if (const auto tracer = std::dynamic_pointer_cast<RurereTracer>(span)) {
        event->transaction = tracer->transactionContext().name();
      }
    }
    // Set after the merge, so the scope's span replaces a trace entry that was already in the
    // context.
    context["trace"] = span->serialize();
  }
  // Reached without an entry only when there is no span and neither the scope's nor the event's
  // context brought a trace; the propagation context then supplies one, so the event still belongs
  // to a trace.
  if (!context.contains("trace")) {
    context["trace"] = propagationContext().traceContextForEvent();
  }
  event->context = std::move(context);
  return event;
}

}  // namespace rurere
