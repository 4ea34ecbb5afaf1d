// WebSocketRequest: a request that holds a WebSocket connection over a
// platform WebSocket task.
//
// Like every request it starts with resume(), or with its first handler when
// the session starts requests immediately. Messages sent before the socket
// task exists wait in order and go out in one batch once it does; nothing
// sent later overtakes them. From the socket's opening a receive loop hands
// every incoming message to each registered handler (the task keeps what
// arrives earlier, so no message overtakes the connected event); the session
// delegate reports the socket's opening and closing. Every handler sees its
// events in order: connected, the messages as they arrived, disconnected, and
// completed last, once the request has finished (the completed event is
// released by the response-serializer pipeline). Pings go out on request or,
// with a ping interval, automatically from the connection on, each one
// interval after the previous pong, until a close, a cancel, a disconnection
// or a failed ping. close() ends the socket with a close code and leaves no error of its
// own; cancel() ends it without one and leaves PNError.explicitlyCancelled.
//
// Threads: every operation may be called from any thread. Connection events
// and the automatic pings run on underlyingQueue; every event mapping (and so
// every decoding) runs on the serial serializationQueue; handlers, send
// completions and ping answers run on the queues given with them. The socket
// state has a lock of its own, taken before the request's lock when both are
// needed and never the other way round; no handler runs under either lock.
// Owned by std::shared_ptr like every request; the receive loop keeps the
// request alive while it waits for a message.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "net/core/fatal.h"
#include "net/core/request.h"
#include "net/core/request_kind_hooks.h"
#include "net/core/url_convertible.h"
#include "net/requests/websocket_events.h"
#include "net/requests/websocket_message_serializer.h"
#include "platform/coding/json_decoder.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/websocket_task.h"

namespace pneumatic {

class WebSocketRequest final : public Request,
                               public ConvertibleRequest,
                               public WebSocketEventReceiver {
 public:
  using Configuration = WebSocketRequestConfiguration;
  using Message = websocket::Message;
  using CloseCode = websocket::CloseCode;
  using IncomingEvent = websocket::IncomingEvent;
  using Completion = websocket::Completion;
  using PingResponse = websocket::PingResponse;
  using Never = websocket::Never;
  using SocketTask = platform::URLSessionWebSocketTask;
  // Success, or the error that kept the message from going out.
  using SendCompletion = std::function<void(platform::Result<void, platform::Error>)>;
  using PingHandler = std::function<void(const PingResponse&)>;
  using IncomingEventHandler = std::function<void(const IncomingEvent&)>;

  // One event as a handler of the event families sees it; `socket` acts on
  // the request while it exists.
  template <class Success, class Failure>
  struct Event;
  template <class Success, class Failure>
  using EventHandler = std::function<void(const Event<Success, Failure>&)>;

  struct EnqueuedSend {
    Message message;
    QueuePtr queue;
    SendCompletion completionHandler;
  };
  struct HandlerEntry {
    QueuePtr queue;
    IncomingEventHandler handler;  // the forwarding closure: it only dispatches
  };
  struct SocketMutableState {
    std::vector<EnqueuedSend> enqueuedSends;
    std::vector<HandlerEntry> handlers;
    platform::dispatch::WorkItemPtr pingTimerItem;
    // Receive loops still running. The platform reports the close and the
    // completion on its delegate queue, but hands over the messages that
    // came before them on a queue of its own; until every loop has ended
    // (its receive failed, so it has passed on all that arrived), the
    // disconnected event and the handlers' completed events wait here, so
    // that no handler meets a message after them.
    int receiveLoops = 0;
    std::optional<IncomingEvent> heldDisconnected;
    std::vector<IncomingEventHandler> heldCompletions;
  };

  WebSocketRequest(UUID id, URLRequestConvertible convertible, Configuration configuration,
                   QueuePtr underlyingQueue, QueuePtr serializationQueue,
                   std::shared_ptr<EventMonitor> eventMonitor,
                   std::shared_ptr<RequestInterceptor> interceptor,
                   std::weak_ptr<RequestDelegate> delegate);

  const URLRequestConvertible& convertible() const override { return convertible_; }
  const Configuration& configuration() const { return configuration_; }

  // The socket task: the URL request with the configured subprotocol, and
  // the configured maximum message size.
  TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session) override;
  // Sends what was queued. Fatal for any task but a WebSocket task.
  void didCreateTask(const TaskRef& task) override;
  // A close of ours ends the task as cancelled; that is no failure.
  void didCompleteTask(const TaskRef& task, std::optional<PNError> error) override;
  // From the session delegate, on underlyingQueue (fatal elsewhere). The
  // receive loop starts once the connected event is on its way.
  void didConnect(std::optional<std::string> protocol) override;
  void didDisconnect(int closeCode, std::optional<Bytes> reason) override;

  // Sends through the socket task, or queues until it exists. On a request
  // that has been cancelled or has finished nothing goes out and the
  // completion gets the request's error, else PNError.explicitlyCancelled;
  // so does a queued send when the request ends without a task.
  void send(Message message, QueuePtr queue, SendCompletion completion);
  void send(Message message, SendCompletion completion);
  // One ping; the answer runs on `queue`. A request that is not resumed, or
  // has no socket task yet, answers `unsent`.
  void sendPing(QueuePtr queue, PingHandler handler);
  void sendPing(PingHandler handler);

  // Ends the socket with a close code and reason (from initialized, resumed
  // or suspended; later, nothing happens).
  std::shared_ptr<WebSocketRequest> close(CloseCode code,
                                          std::optional<Bytes> reason = std::nullopt);
  // The close transition, for a caller that holds the request's lock.
  void performClose(MutableState& state, CloseCode code, std::optional<Bytes> reason);
  // Stops the automatic pings (the next one is not sent).
  void cancelAutomaticPing();

  std::shared_ptr<WebSocketRequest> resume() { return chained(Request::resume()); }
  std::shared_ptr<WebSocketRequest> suspend() { return chained(Request::suspend()); }
  std::shared_ptr<WebSocketRequest> cancel() { return chained(Request::cancel()); }

  // Registers `handler` for every incoming event, called on
  // serializationQueue (the event families pass it on to their own queue);
  // its last event is `completed`. May start the request.
  std::shared_ptr<WebSocketRequest> addIncomingEventHandler(QueuePtr queue,
                                                            IncomingEventHandler handler);

  // The event families. Each handler runs on `queue` (the main queue by
  // default) and returns the request.
  std::shared_ptr<WebSocketRequest> streamMessageEvents(QueuePtr queue,
                                                        EventHandler<Message, Never> handler);
  std::shared_ptr<WebSocketRequest> streamMessageEvents(EventHandler<Message, Never> handler);
  // Only the messages.
  std::shared_ptr<WebSocketRequest> streamMessages(QueuePtr queue,
                                                   std::function<void(const Message&)> handler);
  std::shared_ptr<WebSocketRequest> streamMessages(std::function<void(const Message&)> handler);

  template <WebSocketMessageSerializer S>
  std::shared_ptr<WebSocketRequest> streamSerializedEvents(
      QueuePtr queue, std::shared_ptr<const S> serializer,
      EventHandler<typename S::Output, typename S::Failure> handler) {
    return streamEvents<typename S::Output, typename S::Failure>(
        std::move(queue), [serializer](const Message& m) { return serializer->decode(m); },
        std::move(handler));
  }
  // Messages decoded as T with `decoder` (JSONDecoder by default); a message
  // that does not decode arrives as serializerFailed.
  template <class T, class Decoder = platform::coding::JSONDecoder>
  std::shared_ptr<WebSocketRequest> streamDecodableEvents(
      QueuePtr queue, Decoder decoder, EventHandler<T, platform::Error> handler) {
    auto serializer =
        std::make_shared<const DecodableWebSocketMessageDecoder<T>>(std::move(decoder));
    return streamEvents<T, platform::Error>(
        std::move(queue), [serializer](const Message& m) { return serializer->decode(m); },
        std::move(handler));
  }
  template <class T>
  std::shared_ptr<WebSocketRequest> streamDecodableEvents(
      QueuePtr queue, EventHandler<T, platform::Error> handler) {
    return streamDecodableEvents<T>(std::move(queue), platform::coding::JSONDecoder{},
                                    std::move(handler));
  }
  template <class T>
  std::shared_ptr<WebSocketRequest> streamDecodableEvents(
      EventHandler<T, platform::Error> handler) {
    return streamDecodableEvents<T>(platform::dispatch::Queue::main(), std::move(handler));
  }
  // Only the decoded values.
  template <class T, class Decoder = platform::coding::JSONDecoder>
  std::shared_ptr<WebSocketRequest> streamDecodable(QueuePtr queue, Decoder decoder,
                                                    std::function<void(const T&)> handler) {
    return streamDecodableEvents<T>(
        std::move(queue), std::move(decoder),
        [handler = std::move(handler)](const Event<T, platform::Error>& event) {
          if (const auto* value = event.message()) handler(*value);
        });
  }
  template <class T>
  std::shared_ptr<WebSocketRequest> streamDecodable(QueuePtr queue,
                                                    std::function<void(const T&)> handler) {
    return streamDecodable<T>(std::move(queue), platform::coding::JSONDecoder{},
                              std::move(handler));
  }
  template <class T>
  std::shared_ptr<WebSocketRequest> streamDecodable(std::function<void(const T&)> handler) {
    return streamDecodable<T>(platform::dispatch::Queue::main(), std::move(handler));
  }

  // Turns one incoming event into an Event (decoding a message with
  // `decode`; what it throws becomes serializerFailed) and hands it to
  // `handler` on `queue`. For the event families and the asynchronous layer.
  template <class Success, class Failure>
  static void deliverSerializedEvent(std::weak_ptr<WebSocketRequest> socket,
                                     const IncomingEvent& incoming,
                                     const std::function<Success(const Message&)>& decode,
                                     const QueuePtr& queue, EventHandler<Success, Failure> handler);

 protected:
  // The cancel transition, with the automatic pings stopped first.
  void performCancel() override;
  // Fails the sends still queued when the request ends without a task.
  void cleanup() override;

 private:
  std::shared_ptr<WebSocketRequest> chained(const std::shared_ptr<Request>&) { return self(); }
  std::shared_ptr<WebSocketRequest> self() {
    return std::static_pointer_cast<WebSocketRequest>(shared_from_this());
  }

  template <class Success, class Failure>
  std::shared_ptr<WebSocketRequest> streamEvents(QueuePtr queue,
                                                 std::function<Success(const Message&)> decode,
                                                 EventHandler<Success, Failure> handler) {
    std::weak_ptr<WebSocketRequest> weak = self();
    return addIncomingEventHandler(
        queue, [weak, queue, decode = std::move(decode),
                handler = std::move(handler)](const IncomingEvent& incoming) {
          deliverSerializedEvent<Success, Failure>(weak, incoming, decode, queue, handler);
        });
  }
  // The error caught by the enclosing catch block, as a serializer's Failure.
  template <class Failure>
  static Failure currentFailure();

  // Calls every handler with the event (under the socket lock: they only
  // dispatch).
  void forwardIncomingEvent(const IncomingEvent& event);
  void deliverCompletedEvent(const IncomingEventHandler& handler);
  void sendCompletedEvent(const IncomingEventHandler& handler);
  void receiveNextMessage(const std::shared_ptr<SocketTask>& socket);
  // A receive loop's receive failed: passes on what waited for it.
  void receiveLoopEnded();
  void sendEnqueuedMessages(const std::shared_ptr<SocketTask>& socket);
  // With the socket lock held.
  void startAutomaticPing(SocketMutableState& state);
  void pingTimerFired();
  void didClose();
  // What a send that cannot go out any more reports.
  platform::Error endedError() const;

  Protected<SocketMutableState> socketMutableState_;
  const URLRequestConvertible convertible_;
  const Configuration configuration_;
  // Set by the close transition: the task's "cancelled" ending is then ours.
  std::atomic<bool> closed_ = false;
};

template <class Success, class Failure>
struct WebSocketRequest::Event {
  using Kind = std::variant<websocket::Connected, websocket::ReceivedMessage<Success>,
                            websocket::SerializerFailed<Failure>, websocket::Disconnected,
                            websocket::Completion>;

  std::weak_ptr<WebSocketRequest> socket;
  Kind kind;

  // The payload of a receivedMessage event, else null.
  const Success* message() const {
    const auto* received = std::get_if<websocket::ReceivedMessage<Success>>(&kind);
    return received ? &received->message : nullptr;
  }
  const Failure* serializerFailure() const {
    const auto* failed = std::get_if<websocket::SerializerFailed<Failure>>(&kind);
    return failed ? &failed->error : nullptr;
  }
  const websocket::Connected* connected() const { return std::get_if<websocket::Connected>(&kind); }
  const websocket::Disconnected* disconnected() const {
    return std::get_if<websocket::Disconnected>(&kind);
  }
  const websocket::Completion* completion() const {
    return std::get_if<websocket::Completion>(&kind);
  }

  // Act on the socket; nothing happens once it is gone.
  void close(CloseCode code, std::optional<Bytes> reason = std::nullopt) const {
    if (const auto request = socket.lock()) request->close(code, std::move(reason));
  }
  void cancel() const {
    if (const auto request = socket.lock()) request->cancel();
  }
  void sendPing(QueuePtr queue, PingHandler handler) const {
    if (const auto request = socket.lock()) request->sendPing(std::move(queue), std::move(handler));
  }
};

template <class Failure>
Failure WebSocketRequest::currentFailure() {
  if constexpr (std::is_same_v<Failure, platform::Error>) {
    return platform::Error::fromCurrentException();
  } else if constexpr (std::is_same_v<Failure, Never>) {
    fatalError("A WebSocket message serializer that cannot fail threw.");
  } else {
    try {
      throw;
    } catch (const Failure& failure) {
      return failure;
    } catch (...) {
      if constexpr (std::is_constructible_v<Failure, platform::Error>) {
        return Failure(platform::Error::fromCurrentException());
      } else {
        fatalError("A WebSocket message serializer threw an error outside its Failure type.");
      }
    }
  }
}

template <class Success, class Failure>
void WebSocketRequest::deliverSerializedEvent(std::weak_ptr<WebSocketRequest> socket,
                                              const IncomingEvent& incoming,
                                              const std::function<Success(const Message&)>& decode,
                                              const QueuePtr& queue,
                                              EventHandler<Success, Failure> handler) {
  using E = Event<Success, Failure>;
  typename E::Kind kind = std::visit(
      [&](const auto& payload) -> typename E::Kind {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, websocket::ReceivedMessage<Message>>) {
          try {
            return websocket::ReceivedMessage<Success>{decode(payload.message)};
          } catch (...) {
            return websocket::SerializerFailed<Failure>{currentFailure<Failure>()};
          }
        } else {
          return payload;
        }
      },
      incoming);
  queue->async([handler = std::move(handler), event = E{std::move(socket), std::move(kind)}] {
    handler(event);
  });
}

}  // namespace pneumatic
