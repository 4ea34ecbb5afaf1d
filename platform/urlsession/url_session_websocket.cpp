// The session's side of WebSocket tasks: they run on a WebSocket thread of
// the session's own, made on first use.
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/websocket_connection.h"
#include "platform/urlsession/websocket_engine.h"

namespace platform {

// Makes the engine on first use, under mutex_, so that two threads cannot each make one. It takes
// that mutex itself, so the methods below call it before or after their own locked blocks, not
// inside them.
detail::WebSocketEngine& URLSession::webSocketEngine() {
  std::lock_guard lock(mutex_);
  if (!webSockets_) webSockets_ = detail::WebSocketEngine::make(configuration_, delegateQueue_);
  return *webSockets_;
}

void URLSession::startWebSocketTask(const std::shared_ptr<URLSessionTask>& task, bool refused) {
  auto* engine = &webSocketEngine();
  std::vector<std::function<void(detail::TaskDriver&)>> pending;
  {
    std::lock_guard lock(mutex_);
    const auto it = pendingWebSocketCommands_.find(task.get());
    if (it != pendingWebSocketCommands_.end()) {
      pending = std::move(it->second);
      pendingWebSocketCommands_.erase(it);
    }
  }
  // One posted closure starts the connection and then runs the commands that waited, in the order
  // they came. The connection is looked up again for each command because an earlier one, such as
  // a cancel, may have finished and removed it.
  engine->post([engine, task, refused, pending = std::move(pending)] {
    engine->start(task, refused);
    for (const auto& command : pending) {
      if (auto* connection = engine->find(task.get())) command(*connection);
    }
  });
}

void URLSession::webSocketCommand(const std::shared_ptr<URLSessionTask>& task,
                                  std::function<void(detail::TaskDriver&)> command,
                                  std::function<void()> onMissing) {
  {
    // Sends and receives before the first resume wait for the connection
    // (the same lock order as resume: the task's transition, then ours).
    std::lock_guard transition(task->transitionMutex_);
    if (!task->started_) {
      std::lock_guard lock(mutex_);
      pendingWebSocketCommands_[task.get()].push_back(std::move(command));
      (void)onMissing;
      return;
    }
  }
  auto* engine = &webSocketEngine();
  const URLSessionTask* key = task.get();
  engine->post([engine, key, command = std::move(command), onMissing = std::move(onMissing)] {
    if (auto* connection = engine->find(key)) {
      command(*connection);
    } else if (onMissing) {
      onMissing();
    }
  });
}

void URLSession::abandonWebSocketChallenges(const URLSessionTask* task) {
  std::shared_ptr<detail::WebSocketEngine> engine;
  {
    // The pointer is copied under the lock and used after it, which keeps the engine alive through
    // the call without holding mutex_. No engine is made just for this.
    std::lock_guard lock(mutex_);
    engine = webSockets_;
  }
  if (engine) engine->trustWaits().abandon(task);
}

void URLSession::stopWebSockets() {
  std::shared_ptr<detail::WebSocketEngine> engine;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves webSockets_ null, so stop() runs without the lock and a
    // repeated call finds nothing to stop.
    engine = std::move(webSockets_);
  }
  if (engine) engine->stop();
}

}  // namespace platform
