// RurereScope: the contextual data (tags, extras, named contexts, user, dist,
// environment, fingerprint, level override, recent breadcrumbs, attachments,
// bound span, replay id, propagation context) that the SDK adds to every
// event and session. Observers mirror every change.
//
// Any thread may use a scope. The collections share one lock, held while
// their observers are called (observers must not call back into the scope);
// the span has its own lock. Observers are added at start-up, before
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/attachment.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/performance/propagation_context.h"
#include "telemetry/rurere/scope/scope_observer.h"

namespace rurere {

class RurereSession;
class RurereSpan;

class RurereScope final {
 public:
  static constexpr std::int64_t kDefaultMaxBreadcrumbs = 100;

  explicit RurereScope(std::int64_t maxBreadcrumbs = kDefaultMaxBreadcrumbs);
  // A copy of the other's data with a fresh propagation context and no
  // observers; the breadcrumb and attachment elements are shared.
  static std::shared_ptr<RurereScope> initWithScope(const RurereScope& other);

  RurereScope(const RurereScope&) = delete;
  RurereScope& operator=(const RurereScope&) = delete;

  void setTagValue(const std::optional<std::string>& value, const std::string& key);
  void removeTagForKey(const std::string& key);
  void setTags(const std::optional<std::map<std::string, std::string>>& tags);
  void setExtraValue(const std::optional<platform::Value>& value, const std::string& key);
  void removeExtraForKey(const std::string& key);
  void setExtras(const std::optional<platform::ValueDictionary>& extras);
  void setContextValue(const std::optional<platform::ValueDictionary>& value,
                       const std::string& key);
  void removeContextForKey(const std::string& key);
  void setUser(std::shared_ptr<RurereUser> user);
  void setDist(std::optional<std::string> dist);
  void setEnvironment(std::optional<std::string> environment);
  void setFingerprint(const std::optional<std::vector<std::string>>& fingerprint);
  void setLevel(RurereEventLevel level);
  void addBreadcrumb(std::shared_ptr<RurereBreadcrumb> crumb);
  void clearBreadcrumbs();
  // Empties every collection, the span, user, dist, environment and level;
  // replay id, propagation context, capacity and observers survive.
  void clear();

  void setSpan(std::shared_ptr<RurereSpan> span);
  // Calls the block with the span after the span lock is released.
  void useSpan(const std::function<void(const std::shared_ptr<RurereSpan>&)>& block) const;
  void setReplayId(std::optional<std::string> replayId);

  void addAttachment(RurereAttachment attachment);
  void addCrashReportAttachmentInPath(const std::string& path);
  void clearAttachments();
  void addObserver(std::shared_ptr<RurereScopeObserver> observer);

  std::map<std::string, std::string> tags() const;
  platform::ValueDictionary extras() const;
  platform::ValueDictionary context() const;
  std::vector<std::shared_ptr<RurereBreadcrumb>> breadcrumbs() const;
  std::vector<std::string> fingerprints() const;
  std::vector<RurereAttachment> attachments() const;
  std::shared_ptr<RurereSpan> span() const;
  std::optional<std::string> replayId() const;
  std::int64_t maxBreadcrumbs() const { return maxBreadcrumbs_; }
  std::shared_ptr<RurereUser> userObject() const;
  std::optional<std::string> distString() const;
  std::optional<std::string> environmentString() const;
  RurereEventLevel levelEnum() const;
  RurerePropagationContext propagationContext() const;
  void setPropagationContext(RurerePropagationContext context);

  platform::ValueDictionary serialize() const;
  platform::Value::Array serializeBreadcrumbs() const;
  // Copies the user and the environment into the session when the scope has
  // them.
  void applyToSession(RurereSession& session) const;
  // Fills the event from the scope (the event wins for tags, extras,
  // fingerprint, breadcrumbs, dist, environment and nested contexts; the
  // scope wins for user and level) and returns the same event.
  std::shared_ptr<RurereEvent> applyToEvent(const std::shared_ptr<RurereEvent>& event,
                                            std::int64_t maxBreadcrumb) const;

 private:
  std::vector<std::shared_ptr<RurereScopeObserver>> observers_;
  const std::int64_t maxBreadcrumbs_;

  mutable std::recursive_mutex mutex_;  // collections and single values
  std::map<std::string, std::string> tags_;
  platform::ValueDictionary extras_;
  platform::ValueDictionary context_;
  std::vector<std::shared_ptr<RurereBreadcrumb>> breadcrumbs_;
  std::vector<std::string> fingerprint_;
  std::vector<RurereAttachment> attachments_;
  std::shared_ptr<RurereUser> user_;
  std::optional<std::string> dist_;
  std::optional<std::string> environment_;
  RurereEventLevel level_ = RurereEventLevel::none;
  std::optional<std::string> replayId_;
  RurerePropagationContext propagationContext_;

  mutable std::mutex spanMutex_;
  std::shared_ptr<RurereSpan> span_;
};

}  // namespace rurere
