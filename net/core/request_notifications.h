// Request notifications: eight steps of every request's life posted on the
// process-wide notification centre, so that code holding no session or
// monitor can observe requests.
//
// PneumaticNotifications is the event monitor every session carries first;
// it posts on its queue (the main queue), synchronously to the observers,
// with no sender object and one user-information entry under
// kRequestNotificationKey. The platform's user information holds plain
// values only, so that entry is the request's identifier text, and
// requestFromNotification() turns it back into the request while it lives.
#pragma once

#include <memory>
#include <string_view>

#include "net/async/event_monitor.h"
#include "net/core/uuid.h"
#include "platform/foundation/notification_center.h"

namespace pneumatic {

class Request;

namespace RequestNotification {
inline constexpr std::string_view didResume = "org.pneumatic.notification.name.request.didResume";
inline constexpr std::string_view didSuspend = "org.pneumatic.notification.name.request.didSuspend";
inline constexpr std::string_view didCancel = "org.pneumatic.notification.name.request.didCancel";
inline constexpr std::string_view didFinish = "org.pneumatic.notification.name.request.didFinish";
inline constexpr std::string_view didResumeTask =
    "org.pneumatic.notification.name.request.didResumeTask";
inline constexpr std::string_view didSuspendTask =
    "org.pneumatic.notification.name.request.didSuspendTask";
inline constexpr std::string_view didCancelTask =
    "org.pneumatic.notification.name.request.didCancelTask";
inline constexpr std::string_view didCompleteTask =
    "org.pneumatic.notification.name.request.didCompleteTask";
}  // namespace RequestNotification

inline constexpr std::string_view kRequestNotificationKey =
    "org.pneumatic.notification.key.request";

class PneumaticNotifications final : public EventMonitor {
 public:
  // Only the eight events that post a notification.
  bool observes(EventMonitorEvent event) const override;
  // While the notification of the event has an observer.
  bool isListening(EventMonitorEvent event) const override;
  void requestDidCompleteTaskWithError(const std::shared_ptr<Request>& request, const TaskRef&,
                                       const std::optional<PNError>&) override;
  void requestDidFinish(const std::shared_ptr<Request>& request) override;
  void requestDidResume(const std::shared_ptr<Request>& request) override;
  void requestDidResumeTask(const std::shared_ptr<Request>& request, const TaskRef&) override;
  void requestDidSuspend(const std::shared_ptr<Request>& request) override;
  void requestDidSuspendTask(const std::shared_ptr<Request>& request, const TaskRef&) override;
  void requestDidCancel(const std::shared_ptr<Request>& request) override;
  void requestDidCancelTask(const std::shared_ptr<Request>& request, const TaskRef&) override;
};

// The request a request notification names, while it is alive; none for a
// notification without the entry or with another value under the key.
std::shared_ptr<Request> requestFromNotification(const platform::Notification& notification);

// Drops a destroyed request from the lookup of requestFromNotification().
void forgetNotifiedRequest(const UUID& id);

}  // namespace pneumatic
