/*
 * Passes send, receive, ping and close calls from the caller's thread to the task's connection, by
 * way of the session. Beside the command, the first three hand over a fallback that answers the
 * completion on the engine's callback queue when the connection cannot take it. What has to
 * outlast the connection (close code and reason, first read failure, unreceived messages) is kept
 * in the task under webSocketMutex_, which is how receive() can still drain messages after the
 * end.
 */
#include "platform/urlsession/websocket_task.h"

#include <cerrno>

#include "platform/urlsession/task_driver.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/websocket_connection.h"
#include "platform/urlsession/websocket_engine.h"

namespace platform {

URLSessionWebSocketTask::URLSessionWebSocketTask(std::shared_ptr<URLSession> session,
                                                 URLRequest request)
    : URLSessionTask(webSocketTaskClass(), Kind::webSocket, std::move(session),
                     std::move(request)) {}

namespace {

Error notConnected() {
  return Error::posix(ENOTCONN, "Socket is not connected");
}

}  // namespace

// Once the connection has ended, completions fail at once (on the layer's
// queue, never inline).
void URLSessionWebSocketTask::send(Message message,
                                   std::function<void(std::optional<Error>)> completion) {
  // Copied before the command is handed over, so the fallback holds the queue itself and need not
  // go back through the session.
  auto queue = session()->webSocketEngine().callbackQueue();
  // Both callbacks capture their own copy of the completion, as the session picks between them
  // later. The message goes only into the first, which moves it on and so can be run just once.
  session()->webSocketCommand(
      shared_from_this(),
      [message = std::move(message), completion](detail::TaskDriver& driver) mutable {
        // The cast is unchecked. It holds because the WebSocket engine creates no other kind of
        // driver.
        static_cast<detail::WebSocketConnection&>(driver).send(std::move(message),
                                                               std::move(completion));
      },
      [queue, completion] { queue->async([completion] { completion(notConnected()); }); });
}

void URLSessionWebSocketTask::receive(std::function<void(Result<Message, Error>)> completion) {
  auto queue = session()->webSocketEngine().callbackQueue();
  session()->webSocketCommand(
      shared_from_this(),
      [completion](detail::TaskDriver& driver) mutable {
        static_cast<detail::WebSocketConnection&>(driver).receive(std::move(completion));
      },
      [self = shared_from_this(), queue, completion] {
        // On the WebSocket thread, after the connection ended and left what
        // it had not handed out, and the failure that ended it, with the
        // task: a receive asked for while the connection was failing gets
        // that failure, not "not connected".
        auto& task = static_cast<URLSessionWebSocketTask&>(*self);
        auto failed = task.readFailure();
        // Messages win over the failure. With A and B left behind and a read failure recorded, the
        // first receive gets A, the second B, and the third and later ones the failure, which is
        // not cleared by reading it.
        if (auto message = task.takeUnreceived()) {
          // Messages are taken in call order on one thread and delivered on a serial queue, so
          // arrival order is kept.
          queue->async([completion, message = std::move(*message)]() mutable {
            completion(std::move(message));
          });
          return;
        }
        queue->async(
            [completion, failed] { completion(failure(failed.value_or(notConnected()))); });
      });
}

void URLSessionWebSocketTask::sendPing(
    std::function<void(std::optional<Error>)> pongReceiveHandler) {
  auto queue = session()->webSocketEngine().callbackQueue();
  session()->webSocketCommand(
      shared_from_this(),
      [pongReceiveHandler](detail::TaskDriver& driver) mutable {
        static_cast<detail::WebSocketConnection&>(driver).ping(std::move(pongReceiveHandler));
      },
      [queue, pongReceiveHandler] {
        queue->async([pongReceiveHandler] { pongReceiveHandler(notConnected()); });
      });
}

void URLSessionWebSocketTask::cancel(CloseCode code, std::optional<Bytes> reason) {
  // Code and reason are captured by value, so they stay valid whenever the command runs.
  cancelWith(
      [code, reason](detail::TaskDriver& driver) {
        static_cast<detail::WebSocketConnection&>(driver).close(static_cast<int>(code), reason);
      },
      nullptr);
}

// The overload with a code hides the base class's cancel() by name. Without this override,
// cancel() could not be called through this type.
void URLSessionWebSocketTask::cancel() {
  URLSessionTask::cancel();
}

std::int64_t URLSessionWebSocketTask::maximumMessageSize() const {
  std::lock_guard lock(webSocketMutex_);
  return maximumMessageSize_;
}

void URLSessionWebSocketTask::setMaximumMessageSize(std::int64_t size) {
  std::lock_guard lock(webSocketMutex_);
  maximumMessageSize_ = size;
}

URLSessionWebSocketTask::CloseCode URLSessionWebSocketTask::closeCode() const {
  std::lock_guard lock(webSocketMutex_);
  return closeCode_;
}

std::optional<Bytes> URLSessionWebSocketTask::closeReason() const {
  std::lock_guard lock(webSocketMutex_);
  return closeReason_;
}

std::optional<Error> URLSessionWebSocketTask::readFailure() const {
  std::lock_guard lock(webSocketMutex_);
  return readFailure_;
}

void URLSessionWebSocketTask::recordReadFailure(Error error) {
  std::lock_guard lock(webSocketMutex_);
  // The first failure stays: a later one, perhaps a result of the first, does not replace it.
  if (!readFailure_) readFailure_ = std::move(error);
}

void URLSessionWebSocketTask::keepUnreceived(std::deque<Message> messages) {
  std::lock_guard lock(webSocketMutex_);
  // Appends, so messages from an earlier call stay ahead of these.
  for (auto& message : messages) unreceived_.push_back(std::move(message));
}

std::optional<URLSessionWebSocketTask::Message> URLSessionWebSocketTask::takeUnreceived() {
  std::lock_guard lock(webSocketMutex_);
  if (unreceived_.empty()) return std::nullopt;
  Message message = std::move(unreceived_.front());
  unreceived_.pop_front();
  return message;
}

void URLSessionWebSocketTask::recordClose(CloseCode code, std::optional<Bytes> reason) {
  std::lock_guard lock(webSocketMutex_);
  // The first close stays, with invalid (0) meaning none yet: after 1000 is recorded, a later 1006
  // changes neither code nor reason. A reader that sees a code other than invalid can therefore
  // fetch the matching reason under a second lock.
  if (closeCode_ != CloseCode::invalid) return;
  closeCode_ = code;
  closeReason_ = std::move(reason);
}

}  // namespace platform
