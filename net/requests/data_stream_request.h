// DataStreamRequest: a request whose response body is handed over chunk by
// chunk as it arrives, never accumulated.
//
// Callers register stream handlers of three families: raw chunks
// (responseStream), UTF-8 text (responseStreamString) and values made by a
// stream serializer (responseStreamSerialized, responseStreamDecodable).
// Every handler gets every chunk that arrives after its registration, in
// arrival order, on its own queue, and then exactly one completion event,
// after all of its chunk events. Each event carries a CancellationToken with
// which the handler can cancel the request; a handler that throws on a chunk
// fails the request (its error is stored) and cancels it.
//
// asInputStream() offers the body as a platform InputStream instead: chunks
// wait in memory until read (the task is suspended while more than the given
// buffer size waits, and resumed once the reader has drained half of it), and
// a request that ends with an error ends the stream with that error.
//
// Threads: as Request. Registration and control may be called from any
// thread; the session delegate's calls and the fan-out run on the underlying
// queue; text decoding and serializers on the serialization queue; handlers
// on their queues. The stream state has a lock of its own, never held
// together with the request's lock; handlers run outside both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "net/async/event_monitor.h"
#include "net/core/request.h"
#include "net/core/request_kind_hooks.h"
#include "net/core/url_convertible.h"
#include "net/features/validation.h"
#include "net/requests/data_stream_input.h"
#include "net/requests/data_stream_serializers.h"
#include "platform/foundation/stream.h"

namespace pneumatic {

class DataStreamRequest final : public Request,
                                public ConvertibleRequest,
                                public StreamingResponseReceiver {
 public:
  // The failure type of the families that cannot fail; it has no values.
  struct Never {
    Never() = delete;
  };

  // What a handler learns at the end of the request.
  struct Completion {
    std::optional<platform::URLRequest> request;
    HTTPResponseRef response;
    std::optional<platform::URLSessionTaskMetrics> metrics;
    std::optional<PNError> error;
  };

  // Lets a handler cancel the request; keeps nothing alive.
  struct CancellationToken {
    std::weak_ptr<DataStreamRequest> request;
    // Cancels the request when it still exists.
    void cancel() const;
  };

  // One chunk (as a result) or the end of the request.
  template <class Success, class Failure>
  class Event final {
   public:
    using Result = platform::Result<Success, Failure>;
    enum class Kind { stream, complete };

    static Event stream(Result result) { return Event(std::move(result)); }
    static Event complete(Completion completion) { return Event(std::move(completion)); }

    Kind kind() const { return value_.index() == 0 ? Kind::stream : Kind::complete; }
    const Result* result() const { return std::get_if<0>(&value_); }
    const Completion* completion() const { return std::get_if<1>(&value_); }

   private:
    explicit Event(Result result) : value_(std::move(result)) {}
    explicit Event(Completion completion) : value_(std::move(completion)) {}
    std::variant<Result, Completion> value_;
  };

  // What a stream handler receives.
  template <class Success, class Failure>
  struct Stream {
    Event<Success, Failure> event;
    CancellationToken token;

    // The chunk's result; none for the completion.
    const typename Event<Success, Failure>::Result* result() const { return event.result(); }
    const Success* value() const {
      const auto* r = result();
      return r ? r->success() : nullptr;
    }
    const Failure* error() const {
      const auto* r = result();
      return r ? r->failure() : nullptr;
    }
    const Completion* completion() const { return event.completion(); }
    void cancel() const { token.cancel(); }
  };

  // A stream handler; it may throw.
  template <class Success, class Failure>
  using Handler = std::function<void(const Stream<Success, Failure>&)>;

  using ResponseDispositionCompletion = std::function<void(ResponseDisposition)>;
  using HTTPResponseHandlerFunction =
      std::function<void(const HTTPResponseRef&, ResponseDispositionCompletion)>;
  struct HTTPResponseHandler {
    QueuePtr queue;
    HTTPResponseHandlerFunction handler;
  };

  // One chunk, shared by every delivery of it rather than copied.
  using Chunk = std::shared_ptr<const Bytes>;

  struct StreamMutableState {
    // The writing end of the input-stream view, when there is one.
    std::shared_ptr<DataStreamPipe> outputStream;
    std::vector<std::function<void(const Chunk&)>> streams;
    int numberOfExecutingStreams = 0;
    std::vector<Closure> enqueuedCompletionEvents;
    std::optional<HTTPResponseHandler> httpResponseHandler;
    // finish() has run: no more body will come, and a view made now ends
    // at once.
    bool bodyEnded = false;
  };

  // (last URL request, HTTP response) -> success or the error.
  using Validation = std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                                    const platform::HTTPURLResponse&)>;

  DataStreamRequest(UUID id, URLRequestConvertible convertible,
                    bool automaticallyCancelOnStreamError, QueuePtr underlyingQueue,
                    QueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                    std::shared_ptr<RequestInterceptor> interceptor,
                    std::weak_ptr<RequestDelegate> delegate);

  const URLRequestConvertible& convertible() const override { return convertible_; }
  bool automaticallyCancelOnStreamError() const { return automaticallyCancelOnStreamError_; }

  TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session) override;

  // The session delegate's calls, on the underlying queue.
  void didReceiveResponse(
      const HTTPResponseRef& response,
      std::function<void(platform::URLSessionResponseDisposition)> completion) override;
  void didReceiveData(const Bytes& chunk) override;
  // Ends the input-stream view (with the request's error, if any), then
  // finishes as every request does.
  void finish(std::optional<PNError> error = std::nullopt) override;

  // Stream handlers, on `queue` (the main queue by default).
  std::shared_ptr<DataStreamRequest> responseStream(QueuePtr queue, Handler<Bytes, Never> handler);
  std::shared_ptr<DataStreamRequest> responseStream(Handler<Bytes, Never> handler);
  // Each chunk as UTF-8 text, invalid sequences replaced. A character split
  // between two chunks is delivered whole with the later one.
  std::shared_ptr<DataStreamRequest> responseStreamString(QueuePtr queue,
                                                          Handler<std::string, Never> handler);
  std::shared_ptr<DataStreamRequest> responseStreamString(Handler<std::string, Never> handler);
  // Each chunk through `serializer` (a DataStreamSerializer); its failures
  // arrive as failure events, and cancel the request first when
  // automaticallyCancelOnStreamError is set.
  template <class S>
  std::shared_ptr<DataStreamRequest> responseStreamSerialized(
      std::shared_ptr<S> serializer, QueuePtr queue,
      Handler<typename std::remove_const_t<S>::SerializedObject, PNError> handler);
  template <class S>
  std::shared_ptr<DataStreamRequest> responseStreamSerialized(
      std::shared_ptr<S> serializer,
      Handler<typename std::remove_const_t<S>::SerializedObject, PNError> handler) {
    return responseStreamSerialized(std::move(serializer), platform::dispatch::Queue::main(),
                                    std::move(handler));
  }
  template <class T, class Decoder = platform::coding::JSONDecoder>
  std::shared_ptr<DataStreamRequest> responseStreamDecodable(
      QueuePtr queue, Decoder decoder, std::shared_ptr<const DataPreprocessor> preprocessor,
      Handler<T, PNError> handler) {
    return responseStreamSerialized(std::make_shared<const DecodableStreamSerializer<T>>(
                                        std::move(decoder), std::move(preprocessor)),
                                    std::move(queue), std::move(handler));
  }
  template <class T>
  std::shared_ptr<DataStreamRequest> responseStreamDecodable(QueuePtr queue,
                                                             Handler<T, PNError> handler) {
    return responseStreamSerialized(std::make_shared<const DecodableStreamSerializer<T>>(),
                                    std::move(queue), std::move(handler));
  }
  template <class T>
  std::shared_ptr<DataStreamRequest> responseStreamDecodable(Handler<T, PNError> handler) {
    return responseStreamDecodable<T>(platform::dispatch::Queue::main(), std::move(handler));
  }

  // Asks `handler` (on `queue`) whether to go on once the response arrived;
  // replaces an earlier handler or observer.
  std::shared_ptr<DataStreamRequest> setHTTPResponseHandler(QueuePtr queue,
                                                            HTTPResponseHandlerFunction handler);
  // Tells `observer` (on `queue`) of the response and goes on.
  std::shared_ptr<DataStreamRequest> setHTTPResponseObserver(
      QueuePtr queue, std::function<void(const HTTPResponseRef&)> observer);

  // Validation, run in order when the task completes, skipped once the
  // request has an error or when there is no HTTP response.
  std::shared_ptr<DataStreamRequest> validate(Validation validation);
  std::shared_ptr<DataStreamRequest> validate(AcceptableStatusCodes statusCodes);
  std::shared_ptr<DataStreamRequest> validate(AcceptableContentTypes contentTypes);
  // Status codes 200 to 299, then the types of the request's "Accept" header.
  std::shared_ptr<DataStreamRequest> validate();

  // The body as a stream to read, unopened; resumes the request. While more
  // than `bufferSize` bytes wait unread, the task is suspended. A second
  // call ends the earlier stream with an error; so does a call after the
  // request has finished (with the request's error, when it has one), as the
  // body has gone by then. Never none here.
  std::shared_ptr<platform::InputStream> asInputStream(std::size_t bufferSize = 64 * 1024);

  // Runs `body` on the locked stream state; `body` must not call out.
  template <class F>
  decltype(auto) withStreamMutableState(F&& body) {
    return streamMutableState_.write(std::forward<F>(body));
  }

  // The control and configuration operations, returning this request's type.
  std::shared_ptr<DataStreamRequest> resume() { return chained(Request::resume()); }
  std::shared_ptr<DataStreamRequest> suspend() { return chained(Request::suspend()); }
  std::shared_ptr<DataStreamRequest> cancel() { return chained(Request::cancel()); }
  std::shared_ptr<DataStreamRequest> authenticate(
      std::string username, std::string password,
      platform::URLCredentialPersistence persistence =
          platform::URLCredentialPersistence::forSession) {
    return chained(Request::authenticate(std::move(username), std::move(password), persistence));
  }
  std::shared_ptr<DataStreamRequest> authenticate(platform::URLCredential credential) {
    return chained(Request::authenticate(std::move(credential)));
  }
  std::shared_ptr<DataStreamRequest> redirect(std::shared_ptr<RedirectHandler> handler) {
    return chained(Request::redirect(std::move(handler)));
  }
  std::shared_ptr<DataStreamRequest> cacheResponse(std::shared_ptr<CachedResponseHandler> handler) {
    return chained(Request::cacheResponse(std::move(handler)));
  }
  std::shared_ptr<DataStreamRequest> cURLDescription(
      QueuePtr queue, std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataStreamRequest> cURLDescription(
      std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(handler)));
  }
  std::shared_ptr<DataStreamRequest> onURLRequestCreation(
      QueuePtr queue, std::function<void(const platform::URLRequest&)> handler) {
    return chained(Request::onURLRequestCreation(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataStreamRequest> onURLSessionTaskCreation(
      QueuePtr queue, std::function<void(const TaskRef&)> handler) {
    return chained(Request::onURLSessionTaskCreation(std::move(queue), std::move(handler)));
  }

 protected:
  // A retry after part of the body went into the input-stream view ends
  // that view with an error: its reader cannot tell the attempts apart.
  void reset() override;

 private:
  std::shared_ptr<DataStreamRequest> chained(const std::shared_ptr<Request>&) { return self(); }
  std::shared_ptr<DataStreamRequest> self() {
    return std::static_pointer_cast<DataStreamRequest>(shared_from_this());
  }
  std::weak_ptr<DataStreamRequest> weakSelf() { return self(); }

  // How one handler gets its completion event: `prepare` (optional) runs on
  // the underlying queue once the handler's chunks have all run, then
  // `deliver` hands the handler the event on its queue.
  struct CompletionDelivery {
    std::function<void()> prepare;
    std::function<void(const Completion&, const CancellationToken&)> deliver;
  };
  // Adds a chunk closure and its completion.
  void appendStream(std::function<void(const Chunk&)> closure, QueuePtr queue,
                    CompletionDelivery delivery);
  void appendStreamCompletion(QueuePtr queue, CompletionDelivery delivery);
  // On the underlying queue.
  void enqueueCompletion(const QueuePtr& queue, const CompletionDelivery& delivery);
  // Calls the handler; a throw fails and cancels the request.
  void runStreamClosure(const std::function<void()>& call);
  void finishExecutingStream();
  // Flow control of the input-stream view, on the underlying queue. A
  // drain counts only for the current view; none stands for it.
  void pauseForReader();
  void resumeAfterReaderDrained(const std::shared_ptr<DataStreamPipe>& drained);
  CancellationToken token() { return CancellationToken{weakSelf()}; }

  const URLRequestConvertible convertible_;
  const bool automaticallyCancelOnStreamError_;
  Protected<StreamMutableState> streamMutableState_;
};

template <class S>
std::shared_ptr<DataStreamRequest> DataStreamRequest::responseStreamSerialized(
    std::shared_ptr<S> serializer, QueuePtr queue,
    Handler<typename std::remove_const_t<S>::SerializedObject, PNError> handler) {
  using T = typename std::remove_const_t<S>::SerializedObject;
  using Result = platform::Result<T, PNError>;
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  auto closure = [weak, serializer, queue, handler](const Chunk& chunk) {
    const auto me = weak.lock();
    if (!me) return;
    me->serializationQueue()->async([me, serializer, queue, handler, chunk] {
      Result result = [&]() -> Result {
        try {
          return platform::success(serializer->serialize(*chunk));
        } catch (...) {
          return platform::failure(asSerializationError(platform::Error::fromCurrentException()));
        }
      }();
      // The chunk goes along until its result is handled (didReceiveData).
      me->underlyingQueue()->async([me, queue, handler, result = std::move(result), chunk] {
        me->withEventMonitor(
            [&](EventMonitor& m) { m.requestDidParseStream(me, AnyResponse(result)); });
        if (result.isFailure() && me->automaticallyCancelOnStreamError()) me->Request::cancel();
        queue->async([me, handler, result, chunk] {
          me->runStreamClosure([&] {
            handler(Stream<T, PNError>{Event<T, PNError>::stream(result), me->token()});
          });
          me->finishExecutingStream();
          static_cast<void>(chunk);
        });
      });
    });
  };
  appendStream(std::move(closure), queue,
               {nullptr, [handler](const Completion& completion, const CancellationToken& token) {
                  handler(Stream<T, PNError>{Event<T, PNError>::complete(completion), token});
                }});
  return self();
}

}  // namespace pneumatic
