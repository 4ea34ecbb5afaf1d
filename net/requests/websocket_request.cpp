// WebSocketRequest: the socket task, the send queue, the receive loop, the
// connection events, handler registration and the close and cancel
// transitions. Pings are in websocket_ping.cpp.
#include "net/requests/websocket_request.h"

#include <string>

#include "net/async/event_monitor.h"
#include "net/core/request_extensions.h"
#include "net/core/task_cancelling.h"
#include "platform/urlsession/url_error.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

namespace {

std::string describeTask(const platform::URLSessionTask& task) {
  return task.objectClass().name() + " (taskIdentifier: " + std::to_string(task.taskIdentifier()) +
         ")";
}

// The task ended as cancelled: what a close of this side leaves behind.
bool isCancelledTask(const PNError& error) {
  // The code is compared together with its domain, since another domain may use the same number
  // for a different error.
  if (!error.isSessionTaskError() || !error.error()) return false;
  const auto& underlying = *error.error();
  return underlying.domain() == std::string(platform::ErrorDomain::url) &&
         underlying.code() == static_cast<std::int64_t>(platform::URLErrorCode::cancelled);
}

// Reports one send's outcome; no error means success. The handler is queued rather than called
// inline, so cleanup() and the socket's callback go on without waiting for the caller's code.
void completeSend(const Request::QueuePtr& queue, WebSocketRequest::SendCompletion completion,
                  std::optional<platform::Error> error) {
  queue->async([completion = std::move(completion), error = std::move(error)] {
    if (error) {
      completion(platform::failure(*error));
    } else {
      completion(platform::success());
    }
  });
}

void sendThrough(const std::shared_ptr<platform::URLSessionWebSocketTask>& socket,
                 websocket::Message message, Request::QueuePtr queue,
                 WebSocketRequest::SendCompletion completion) {
  // The callback owns the queue and the handler until the socket reports back, so the caller need
  // not keep either alive.
  socket->send(std::move(message), [queue = std::move(queue), completion = std::move(completion)](
                                       std::optional<platform::Error> error) {
    completeSend(queue, completion, std::move(error));
  });
}

}  // namespace

namespace websocket {

// Sizes count bytes, not characters: a text message holding only "é" in UTF-8 gives "string(2
// bytes)".
std::string describe(const Message& message) {
  switch (message.kind) {
    case Message::Kind::data:
      return "data(" + std::to_string(message.data.size()) + " bytes)";
    case Message::Kind::string:
      return "string(" + std::to_string(message.string.size()) + " bytes)";
  }
  // Reached by a kind outside the two cases. DecodableWebSocketMessageDecoder puts this text into
  // its unknownMessage error.
  return "unknown message";
}

}  // namespace websocket

WebSocketRequest::WebSocketRequest(UUID id, URLRequestConvertible convertible,
                                   Configuration configuration, QueuePtr underlyingQueue,
                                   QueuePtr serializationQueue,
                                   std::shared_ptr<EventMonitor> eventMonitor,
                                   std::shared_ptr<RequestInterceptor> interceptor,
                                   std::weak_ptr<RequestDelegate> delegate)
    : Request(id, std::move(underlyingQueue), std::move(serializationQueue),
              std::move(eventMonitor), std::move(interceptor), std::move(delegate)),
      socketMutableState_(SocketMutableState{}),
      convertible_(std::move(convertible)),
      configuration_(std::move(configuration)) {}

// The socket task.

Request::TaskRef WebSocketRequest::createTask(const platform::URLRequest& request,
                                              platform::URLSession& session) {
  // The request passed in is const, so the protocol header goes into a copy, and only the new task
  // sees it.
  platform::URLRequest copy = request;
  if (configuration_.protocol) {
    auto fields = headers(copy);
    fields.update(HTTPHeader::secWebSocketProtocol(*configuration_.protocol));
    setHeaders(copy, fields);
  }
  auto task = session.webSocketTask(std::move(copy));
  // Set before the task is returned, so the limit is in place before didConnect() starts the first
  // receive.
  task->setMaximumMessageSize(configuration_.maximumMessageSize);
  return task;
}

void WebSocketRequest::didCreateTask(const TaskRef& task) {
  Request::didCreateTask(task);
  auto socket = std::dynamic_pointer_cast<SocketTask>(task);
  if (!socket) {
    // Queued messages could not go out through a task of another kind, so this ends here instead
    // of leaving them waiting.
    fatalError("Invalid task of type " + describeTask(*task) + " created for WebSocketRequest.");
  }
  sendEnqueuedMessages(socket);
}

void WebSocketRequest::didCompleteTask(const TaskRef& task, std::optional<PNError> error) {
  // performClose() cancels the task, which then ends with a cancelled error. After a close that is
  // the expected end, so the error is dropped and the request completes without one. Any other
  // error is kept, and so is a cancelled error when closed_ was not set.
  if (error && closed_.load() && isCancelledTask(*error)) error.reset();
  Request::didCompleteTask(task, std::move(error));
}

// Each successful receive passes its message on before it asks for the next, which keeps messages
// in arrival order. The callback holds the request and the socket, so both stay alive while a
// receive is pending.
void WebSocketRequest::receiveNextMessage(const std::shared_ptr<SocketTask>& socket) {
  // A failed receive ends the loop quietly: closing and completion have
  // events of their own.
  socket->receive([me = self(), socket](platform::Result<Message, platform::Error> result) {
    const auto* message = result.success();
    if (!message) return me->receiveLoopEnded();
    me->forwardIncomingEvent(websocket::ReceivedMessage<Message>{*message});
    me->receiveNextMessage(socket);
  });
}

// Releases the disconnected and completed events that waited for messages still being handed over.
// Only the last loop to end does so: with loops on two sockets, the first takes receiveLoops from
// 2 to 1 and returns, and the second reaches 0 and releases them.
void WebSocketRequest::receiveLoopEnded() {
  std::vector<IncomingEventHandler> completions;
  socketMutableState_.write([&](SocketMutableState& s) {
    if (--s.receiveLoops > 0) return;
    if (s.heldDisconnected) {
      // These handlers are the wrappers made in addIncomingEventHandler(), which only queue the
      // event, so no caller code runs under the lock.
      for (const auto& entry : s.handlers) entry.handler(*s.heldDisconnected);
      s.heldDisconnected.reset();
    }
    // Moved out under the lock and sent after it, because sendCompletedEvent() reads the request's
    // own values, which need not happen while the socket state is held.
    completions = std::move(s.heldCompletions);
    s.heldCompletions.clear();
  });
  // Each handler's events go through the one serialization queue, in the
  // order they are queued: its disconnected event is queued above.
  for (const auto& handler : completions) sendCompletedEvent(handler);
}

void WebSocketRequest::sendEnqueuedMessages(const std::shared_ptr<SocketTask>& socket) {
  // A first look that saves queuing a block when nothing waits. The block below takes whatever is
  // queued when it runs, including sends added after this look.
  const bool waiting = socketMutableState_.read(
      [](const SocketMutableState& s) { return !s.enqueuedSends.empty(); });
  if (!waiting) return;
  underlyingQueue()->async([me = self(), socket] {
    // Handed to the task under the lock (the task only queues them; its
    // completions never run inline): a send that finds the queue empty goes
    // out after all of these.
    me->socketMutableState_.write([&](SocketMutableState& s) {
      for (auto& send : s.enqueuedSends) {
        sendThrough(socket, std::move(send.message), send.queue, std::move(send.completionHandler));
      }
      s.enqueuedSends.clear();
    });
  });
}

// Connection events.

void WebSocketRequest::didConnect(std::optional<std::string> protocol) {
  // Connecting, disconnecting and didClose() share this queue, so their steps follow one another
  // there.
  underlyingQueue()->preconditionOnQueue();
  const auto socket = std::dynamic_pointer_cast<SocketTask>(lastTask());
  socketMutableState_.write([&](SocketMutableState& s) {
    const IncomingEvent event = websocket::Connected{std::move(protocol)};
    for (const auto& entry : s.handlers) entry.handler(event);
    // Called inside the write because startAutomaticPing() changes the timer item in the socket
    // state it is given.
    if (configuration_.pingInterval) startAutomaticPing(s);
    // Counted in the same locked step as the connected event and before the receive starts. A
    // disconnect or completion that comes right after therefore finds a running loop and is held
    // behind its messages.
    if (socket) ++s.receiveLoops;
  });
  // The platform reports the opening here, on this queue, but hands received
  // messages over on a queue of its own: a receive loop started with the
  // task could pass on a message the server sent at once before the
  // connected event. Until the first receive the task keeps what arrives.
  if (socket) receiveNextMessage(socket);
}

void WebSocketRequest::didDisconnect(int closeCode, std::optional<Bytes> reason) {
  underlyingQueue()->preconditionOnQueue();
  cancelAutomaticPing();
  const IncomingEvent event =
      websocket::Disconnected{static_cast<CloseCode>(closeCode), std::move(reason)};
  socketMutableState_.write([&](SocketMutableState& s) {
    // Messages arrive on another queue, so some may still be on their way. Forwarding now could
    // put the disconnected event ahead of them; receiveLoopEnded() sends it once the last loop has
    // ended.
    if (s.receiveLoops > 0) {
      s.heldDisconnected = event;
      return;
    }
    for (const auto& entry : s.handlers) entry.handler(event);
  });
}

void WebSocketRequest::forwardIncomingEvent(const IncomingEvent& event) {
  // Queuing to all handlers under the lock gives each of them the same order of events, even when
  // events come from different threads. A handler added later gets only the events forwarded after
  // it was added.
  socketMutableState_.write([&](SocketMutableState& s) {
    for (const auto& entry : s.handlers) entry.handler(event);
  });
}

// Sending.

platform::Error WebSocketRequest::endedError() const {
  // The request's own error explains the failed send best. Without one, as after a plain close or
  // a normal finish, the send is reported as explicitly cancelled.
  if (auto stored = error()) return platform::Error(*stored);
  return platform::Error(PNError::explicitlyCancelled());
}

// A send ends in one of three ways: it fails because the request is over, it joins enqueuedSends,
// or it goes straight to the socket. The choice is made under the lock and carried out after it,
// except for the queuing itself.
void WebSocketRequest::send(Message message, QueuePtr queue, SendCompletion completion) {
  bool ended = false;
  std::shared_ptr<SocketTask> socket;
  // The state and the task are read under the socket lock, so that a send
  // can never be queued after the queue was emptied for a new task or for
  // the request's end, nor overtake the queued sends.
  socketMutableState_.write([&](SocketMutableState& s) {
    const auto [state, last] = withMutableState([](const MutableState& r) {
      return std::pair(r.state, r.tasks.empty() ? nullptr : r.tasks.back());
    });
    if (state == State::cancelled || state == State::finished) {
      ended = true;
      return;
    }
    socket = std::dynamic_pointer_cast<SocketTask>(last);
    // While earlier sends still wait for the task, this one waits behind them.
    if (!socket || !s.enqueuedSends.empty()) {
      // Cleared so that the message, moved into the queue below, is not also sent at the end. For
      // example, with two sends still waiting, a third that already finds a socket is queued in
      // third place.
      socket.reset();
      s.enqueuedSends.push_back({std::move(message), queue, completion});
    }
  });
  if (ended) {
    completeSend(queue, std::move(completion), endedError());
    return;
  }
  if (socket) sendThrough(socket, std::move(message), std::move(queue), std::move(completion));
}

void WebSocketRequest::send(Message message, SendCompletion completion) {
  send(std::move(message), platform::dispatch::Queue::main(), std::move(completion));
}

// Handlers.

std::shared_ptr<WebSocketRequest> WebSocketRequest::addIncomingEventHandler(
    QueuePtr queue, IncomingEventHandler handler) {
  socketMutableState_.write([&](SocketMutableState& s) {
    // The wrapper copies the event and moves to the serialization queue, which lets the loops over
    // s.handlers call it while they hold the socket lock.
    s.handlers.push_back(
        {queue, [serialization = serializationQueue(), handler](const IncomingEvent& event) {
           serialization->async([handler, event] { handler(event); });
         }});
  });
  auto me = self();
  // The handler is also registered as a response serializer, so that its completed event takes its
  // turn among the request's other completions.
  appendResponseSerializer([me, handler] {
    // Done at once; the completed event waits for the completions' turn.
    me->withMutableState([&](MutableState& state) {
      state.responseSerializerCompletions.push_back(
          [me, handler] { me->deliverCompletedEvent(handler); });
    });
    me->processNextResponseSerializer();
  });
  return me;
}

void WebSocketRequest::deliverCompletedEvent(const IncomingEventHandler& handler) {
  // The check and the insertion are one locked step. Otherwise the last loop could end between
  // them, and the handler would be added to a list that nothing empties any more.
  const bool held = socketMutableState_.write([&](SocketMutableState& s) {
    if (s.receiveLoops == 0) return false;
    s.heldCompletions.push_back(handler);
    return true;
  });
  if (!held) sendCompletedEvent(handler);
}

void WebSocketRequest::sendCompletedEvent(const IncomingEventHandler& handler) {
  // The record is filled when the event is sent, not when the handler is registered, so a held
  // completion carries the values as they are after the last loop ended.
  IncomingEvent event = Completion{lastRequest(), response(), lastMetrics(), error()};
  serializationQueue()->async([handler, event = std::move(event)] { handler(event); });
}

std::shared_ptr<WebSocketRequest> WebSocketRequest::streamMessageEvents(
    QueuePtr queue, EventHandler<Message, Never> handler) {
  // The passthrough serializer returns the message as it is, and its failure type Never cannot be
  // made, so these handlers get no serializerFailed event.
  return streamSerializedEvents(std::move(queue),
                                std::make_shared<const PassthroughWebSocketMessageSerializer>(),
                                std::move(handler));
}

std::shared_ptr<WebSocketRequest> WebSocketRequest::streamMessageEvents(
    EventHandler<Message, Never> handler) {
  return streamMessageEvents(platform::dispatch::Queue::main(), std::move(handler));
}

std::shared_ptr<WebSocketRequest> WebSocketRequest::streamMessages(
    QueuePtr queue, std::function<void(const Message&)> handler) {
  return streamMessageEvents(std::move(queue),
                             [handler = std::move(handler)](const Event<Message, Never>& event) {
                               // Events without a message are dropped here, so this handler does
                               // not learn of connecting, disconnecting or completion.
                               if (const auto* message = event.message()) handler(*message);
                             });
}

std::shared_ptr<WebSocketRequest> WebSocketRequest::streamMessages(
    std::function<void(const Message&)> handler) {
  return streamMessages(platform::dispatch::Queue::main(), std::move(handler));
}

// Closing and cancelling.

std::shared_ptr<WebSocketRequest> WebSocketRequest::close(CloseCode code,
                                                          std::optional<Bytes> reason) {
  // Done before the request's state is taken. This call locks the socket state, and
  // startAutomaticPing() reads the request's state under that lock, so nesting them the other way
  // round here could deadlock.
  cancelAutomaticPing();
  withMutableState([&](MutableState& s) { performClose(s, code, std::move(reason)); });
  return self();
}

// Runs with the request's state held by close(). The first close or cancel decides: a later call
// finds the state cancelled or finished and returns, so its code and reason are ignored.
void WebSocketRequest::performClose(MutableState& s, CloseCode code, std::optional<Bytes> reason) {
  if (s.state == State::cancelled || s.state == State::finished) return;
  s.state = State::cancelled;
  // Set before the task is cancelled below, so that didCompleteTask() can tell the resulting
  // cancelled error from a real failure.
  closed_ = true;
  auto me = self();
  // Queued rather than called, since didClose() takes the request's state, which is held here.
  underlyingQueue()->async([me] { me->didClose(); });
  const auto task = s.tasks.empty() ? nullptr : s.tasks.back();
  // With no running task there is no task end still to come that would finish the request, so
  // finish() is queued here, behind didClose().
  if (!task || task->state() == platform::URLSessionTaskState::completed) {
    underlyingQueue()->async([me] { me->finish(); });
    return;
  }
  cancelLastTask(*this, s, task, [&] {
    if (const auto socket = std::dynamic_pointer_cast<SocketTask>(task)) {
      // Only a socket task can pass the close code and the reason on to the peer.
      socket->cancel(code, std::move(reason));
    } else {
      task->cancel();
    }
  });
}

void WebSocketRequest::didClose() {
  underlyingQueue()->preconditionOnQueue();
  withMutableState([](MutableState& s) {
    // Clears a cancelled error already stored, before the monitor is told, so that a close does
    // not look like a failure. Other errors stay.
    if (s.error && isCancelledTask(*s.error)) s.error.reset();
  });
  withEventMonitor([&](EventMonitor& m) { m.requestDidCancel(self()); });
}

// Unlike performClose(), this leaves closed_ unset, so the cancelled error of the task is kept and
// reaches the completed event.
void WebSocketRequest::performCancel() {
  cancelAutomaticPing();
  Request::performCancel();
}

void WebSocketRequest::cleanup() {
  std::vector<EnqueuedSend> unsent;
  socketMutableState_.write([&](SocketMutableState& s) {
    // Taken out under the lock, so each waiting send is completed once, and completed below
    // without holding it.
    unsent = std::move(s.enqueuedSends);
    s.enqueuedSends.clear();
    // Needed here too, because a request can end without close() or performCancel(), and a timer
    // item would otherwise stay scheduled.
    if (s.pingTimerItem) s.pingTimerItem->cancel();
    s.pingTimerItem.reset();
  });
  if (!unsent.empty()) {
    // Read once, so all the sends that never went out report the same error.
    const auto error = endedError();
    for (auto& send : unsent) completeSend(send.queue, std::move(send.completionHandler), error);
  }
  Request::cleanup();
}

}  // namespace pneumatic
