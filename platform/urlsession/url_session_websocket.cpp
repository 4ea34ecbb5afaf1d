// The session's side of WebSocket tasks.
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/url_session.h"

namespace platform {

void URLSession::startWebSocketTask(const std::shared_ptr<URLSessionTask>& task, bool refused) {
  (void)task;
  (void)refused;
}

void URLSession::webSocketCommand(const std::shared_ptr<URLSessionTask>& task,
                                  std::function<void(detail::TaskDriver&)> command) {
  (void)task;
  (void)command;
}

void URLSession::abandonWebSocketChallenges(const URLSessionTask* task) {
  (void)task;
}

void URLSession::stopWebSockets() {}

}  // namespace platform
