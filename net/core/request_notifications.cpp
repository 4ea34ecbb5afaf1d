/*
 * Republishes request events through the platform's notification center and lets an observer get
 * back from a notification to its request. A notification carries only the request's identifier
 * text; a process-wide table maps that identifier to a weak reference. Posting fills the table,
 * requestFromNotification reads it, and forgetNotifiedRequest removes an entry. The table has its
 * own mutex, so these steps may come from different threads.
 */
#include "net/core/request_notifications.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "net/core/request.h"
#include "platform/runtime/no_destructor.h"

namespace pneumatic {

namespace {

// Requests that have been named in a notification, by identifier, each with
// its identifier text: made once per request rather than once per post.
class NotifiedRequests final {
 public:
  static NotifiedRequests& shared() {
    // The instance is created on first use and never destroyed, so calls made during static
    // destruction still find a live table.
    static platform::NoDestructor<NotifiedRequests> instance;
    return instance.get();
  }
  // The request's identifier text.
  std::string remember(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    // The identifier text is built only when the entry is new. A second post for the same request
    // finds added false and returns the stored text.
    const auto [entry, added] = requests_.try_emplace(request->id());
    if (added) entry->second = Entry{request, request->id().uuidString()};
    return entry->second.text;
  }
  // Gives null for text that is no UUID, for an identifier never posted or already forgotten, and
  // for a request that has since been destroyed.
  std::shared_ptr<Request> find(const std::string& key) const {
    const auto id = UUID::parse(key);
    if (!id) return nullptr;
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(*id);
    // Only the text the notification was posted with names the request.
    if (found == requests_.end() || found->second.text != key) return nullptr;
    // Locking the weak reference either yields shared ownership, which keeps the request alive
    // while the caller uses it, or null.
    return found->second.request.lock();
  }
  // Notifications posted earlier for this identifier no longer lead to a request. A later post
  // adds the entry again.
  void forget(const UUID& id) {
    std::lock_guard lock(mutex_);
    requests_.erase(id);
  }

 private:
  struct Entry {
    // Weak, so having been named in a notification does not prolong a request's life. The entry
    // itself outlives the request and stays until forget is called.
    std::weak_ptr<Request> request;
    std::string text;
  };
  // Guards requests_; mutable because the const find locks it as well.
  mutable std::mutex mutex_;
  std::unordered_map<UUID, Entry> requests_;
};

// remember returns a copy of the text and releases the mutex before the notification goes out, so
// an observer that calls requestFromNotification while being notified does not deadlock on the
// table.
void post(std::string_view name, const std::shared_ptr<Request>& request) {
  platform::Value::Dictionary info;
  info.set(std::string(kRequestNotificationKey),
           platform::Value(NotifiedRequests::shared().remember(request)));
  platform::NotificationCenter::defaultCenter()->post(
      platform::Notification(std::string(name), platform::Value(std::move(info))));
}

// The notification an event posts; empty for the others.
std::string_view notificationFor(EventMonitorEvent event) {
  // This mapping decides what observes and isListening answer, while the handlers below name their
  // notification themselves. A new event needs both a case here and a handler, with the same name
  // in each.
  switch (event) {
    case EventMonitorEvent::requestDidCompleteTaskWithError:
      return RequestNotification::didCompleteTask;
    case EventMonitorEvent::requestDidFinish:
      return RequestNotification::didFinish;
    case EventMonitorEvent::requestDidResume:
      return RequestNotification::didResume;
    case EventMonitorEvent::requestDidResumeTask:
      return RequestNotification::didResumeTask;
    case EventMonitorEvent::requestDidSuspend:
      return RequestNotification::didSuspend;
    case EventMonitorEvent::requestDidSuspendTask:
      return RequestNotification::didSuspendTask;
    case EventMonitorEvent::requestDidCancel:
      return RequestNotification::didCancel;
    case EventMonitorEvent::requestDidCancelTask:
      return RequestNotification::didCancelTask;
    default:
      return {};
  }
}

}  // namespace

bool PneumaticNotifications::isListening(EventMonitorEvent event) const {
  // Posting builds the notification and its user information on the main
  // queue for every request; with nobody observing that name it reaches
  // nobody, and the event is not even queued.
  const std::string_view name = notificationFor(event);
  return (!name.empty() && platform::NotificationCenter::defaultCenter()->hasObservers(name));
}

// Depends on the event alone, unlike isListening, whose answer changes as observers come and go.
bool PneumaticNotifications::observes(EventMonitorEvent event) const {
  return !notificationFor(event).empty();
}

// The task and the error are not passed on; an observer that needs more than the identifier has to
// look up the request.
void PneumaticNotifications::requestDidCompleteTaskWithError(
    const std::shared_ptr<Request>& request, const TaskRef&, const std::optional<PNError>&) {
  post(RequestNotification::didCompleteTask, request);
}
void PneumaticNotifications::requestDidFinish(const std::shared_ptr<Request>& request) {
  post(RequestNotification::didFinish, request);
}
void PneumaticNotifications::requestDidResume(const std::shared_ptr<Request>& request) {
  post(RequestNotification::didResume, request);
}
void PneumaticNotifications::requestDidResumeTask(const std::shared_ptr<Request>& request,
                                                  const TaskRef&) {
  post(RequestNotification::didResumeTask, request);
}
void PneumaticNotifications::requestDidSuspend(const std::shared_ptr<Request>& request) {
  post(RequestNotification::didSuspend, request);
}
void PneumaticNotifications::requestDidSuspendTask(const std::shared_ptr<Request>& request,
                                                   const TaskRef&) {
  post(RequestNotification::didSuspendTask, request);
}
void PneumaticNotifications::requestDidCancel(const std::shared_ptr<Request>& request) {
  post(RequestNotification::didCancel, request);
}
void PneumaticNotifications::requestDidCancelTask(const std::shared_ptr<Request>& request,
                                                  const TaskRef&) {
  post(RequestNotification::didCancelTask, request);
}

// Accepts any notification: missing user information, a missing key or a value that is not a
// string gives null instead of failing.
std::shared_ptr<Request> requestFromNotification(const platform::Notification& notification) {
  const auto* info = notification.userInfo.dictionaryValue();
  if (!info) return nullptr;
  const auto* value = info->find(kRequestNotificationKey);
  if (!value || !value->string()) return nullptr;
  return NotifiedRequests::shared().find(*value->string());
}

void forgetNotifiedRequest(const UUID& id) {
  NotifiedRequests::shared().forget(id);
}

}  // namespace pneumatic
