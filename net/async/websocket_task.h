// WebSocketTask: a WebSocketRequest's events and messages as asynchronous
// streams, with awaitable sending.
//
//   auto socket = makeWebSocketTask(session->webSocketRequest(url));
//   co_await socket.send(Message::text("hello"));
//   auto it = socket.streamingMessages().makeAsyncIterator();
//   while (auto message = co_await it.next()) ...;
//
// Each iterator registers its own event handler, on a new serial completion
// queue of its own. The event forms yield every event (connected, messages,
// disconnected, completed); the message forms only the messages; all of them
// end with the request's completion. With automaticallyCancelling (the
// default) a consumer that lets go of its iterator early cancels the request
// (and its automatic pings) while it still runs.
//
// send() completes when the platform has sent the message, or throws what
// kept it from going out; on a cancelled or finished request it throws at
// once (the request's error, else PNError.explicitlyCancelled).
//
// The task holds its request; the streams hold it weakly, and a stream whose
// request is gone ends at once. Any thread may use a task and its streams.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "net/async/request_streams.h"
#include "net/async/stream_of.h"
#include "net/requests/websocket_request.h"
#include "platform/concurrency/continuation.h"
#include "platform/concurrency/task.h"

namespace pneumatic {

class WebSocketTask {
 public:
  using Message = WebSocketRequest::Message;
  using CloseCode = WebSocketRequest::CloseCode;
  using Never = WebSocketRequest::Never;
  template <class Success, class Failure>
  using Event = WebSocketRequest::Event<Success, Failure>;

  explicit WebSocketTask(std::shared_ptr<WebSocketRequest> request)
      : request_(std::move(request)) {}

  const std::shared_ptr<WebSocketRequest>& request() const { return request_; }

  StreamOf<Event<Message, Never>> streamingMessageEvents(
      bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    return createStream<Event<Message, Never>, Event<Message, Never>>(
        automaticallyCancelling, bufferingPolicy,
        [](const Event<Message, Never>& event) { return std::optional(event); },
        [](WebSocketRequest& request, platform::dispatch::QueuePtr queue,
           WebSocketRequest::EventHandler<Message, Never> handler) {
          request.streamMessageEvents(std::move(queue), std::move(handler));
        });
  }

  StreamOf<Message> streamingMessages(
      bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    return createStream<Message, Event<Message, Never>>(
        automaticallyCancelling, bufferingPolicy,
        [](const Event<Message, Never>& event) -> std::optional<Message> {
          if (const auto* message = event.message()) return *message;
          return std::nullopt;
        },
        [](WebSocketRequest& request, platform::dispatch::QueuePtr queue,
           WebSocketRequest::EventHandler<Message, Never> handler) {
          request.streamMessageEvents(std::move(queue), std::move(handler));
        });
  }

  // Messages decoded as T; a message that does not decode is serializerFailed.
  template <class T, class Decoder = platform::coding::JSONDecoder>
  StreamOf<Event<T, platform::Error>> streamingDecodableEvents(
      bool automaticallyCancelling = true, Decoder decoder = {},
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    using E = Event<T, platform::Error>;
    return createStream<E, E>(
        automaticallyCancelling, bufferingPolicy,
        [](const E& event) { return std::optional(event); },
        [decoder = std::move(decoder)](WebSocketRequest& request,
                                       platform::dispatch::QueuePtr queue,
                                       WebSocketRequest::EventHandler<T, platform::Error> handler) {
          request.streamDecodableEvents<T>(std::move(queue), decoder, std::move(handler));
        });
  }

  // Only the decoded values.
  template <class T, class Decoder = platform::coding::JSONDecoder>
  StreamOf<T> streamingDecodable(
      bool automaticallyCancelling = true, Decoder decoder = {},
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    using E = Event<T, platform::Error>;
    return createStream<T, E>(
        automaticallyCancelling, bufferingPolicy,
        [](const E& event) -> std::optional<T> {
          if (const auto* value = event.message()) return *value;
          return std::nullopt;
        },
        [decoder = std::move(decoder)](WebSocketRequest& request,
                                       platform::dispatch::QueuePtr queue,
                                       WebSocketRequest::EventHandler<T, platform::Error> handler) {
          request.streamDecodableEvents<T>(std::move(queue), decoder, std::move(handler));
        });
  }

  // co_await: sends one message; throws the error that kept it from going out.
  platform::Task<void> send(Message message) const { return sendOn(request_, std::move(message)); }

  // Ends the socket with a close code and an optional reason.
  void close(CloseCode code, std::optional<Bytes> reason = std::nullopt) const {
    request_->cancelAutomaticPing();
    request_->close(code, std::move(reason));
  }
  void cancel() const {
    request_->cancelAutomaticPing();
    request_->cancel();
  }
  void resume() const { request_->resume(); }
  void suspend() const { request_->suspend(); }

 private:
  static platform::Task<void> sendOn(std::shared_ptr<WebSocketRequest> request, Message message) {
    auto sending = platform::withCheckedThrowingContinuation<void>(
        "send(_:)", [&](platform::CheckedThrowingContinuation<void> continuation) {
          request->send(std::move(message), concurrencyStreamCompletionQueue(request->id()),
                        [continuation](platform::Result<void, platform::Error> result) {
                          if (result.isSuccess()) {
                            continuation.resume();
                          } else {
                            continuation.resumeThrowing(result.error());
                          }
                        });
        });
    co_await sending;
  }

  // Element: what the stream yields; Source: the event the request delivers,
  // turned into an element (or skipped) by `transform`.
  template <class Element, class Source, class Transform, class ForResponse>
  StreamOf<Element> createStream(bool automaticallyCancelling,
                                 platform::BufferingPolicy bufferingPolicy, Transform transform,
                                 ForResponse forResponse) const {
    const std::weak_ptr<WebSocketRequest> weak = request_;
    // Set once any iterator saw the completion: the request has ended, even
    // if its state does not say so yet, and there is nothing left to cancel.
    const auto completed = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> onTermination;
    if (automaticallyCancelling) {
      onTermination = [weak, completed] {
        if (completed->load()) return;
        const auto request = weak.lock();
        if (!request) return;
        const auto state = request->state();
        if (state == Request::State::cancelled || state == Request::State::finished) return;
        request->cancelAutomaticPing();
        request->cancel();
      };
    }
    return StreamOf<Element>(
        bufferingPolicy, std::move(onTermination),
        [weak, completed, transform = std::move(transform), forResponse = std::move(forResponse)](
            typename StreamOf<Element>::Continuation continuation) {
          const auto request = weak.lock();
          if (!request) {
            continuation.finish();
            return;
          }
          auto feed = std::make_shared<detail::StreamFeed<Element>>(std::move(continuation));
          forResponse(*request, concurrencyStreamCompletionQueue(request->id()),
                      [feed, transform, completed](const Source& event) {
                        if (event.completion()) completed->store(true);
                        if (std::optional<Element> element = transform(event)) {
                          feed->yield(std::move(*element));
                        }
                        if (event.completion()) feed->finish();
                      });
        });
  }

  std::shared_ptr<WebSocketRequest> request_;
};

inline WebSocketTask makeWebSocketTask(std::shared_ptr<WebSocketRequest> request) {
  return WebSocketTask(std::move(request));
}

}  // namespace pneumatic
