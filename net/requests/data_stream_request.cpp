#include "net/requests/data_stream_request.h"

#include <mutex>
#include <utility>

#include "net/core/utf8_text.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

namespace {

constexpr std::string_view kInputStreamErrorDomain = "org.pneumatic.dataStreamRequest.inputStream";
enum InputStreamErrorCode : std::int64_t {
  replacedByNewerStream = 1,
  restartedByRetry = 2,
  requestAlreadyEnded = 3
};

platform::Error inputStreamError(InputStreamErrorCode code, std::string description) {
  return platform::Error::make(std::string(kInputStreamErrorDomain), code, std::move(description));
}

// The length of an incomplete UTF-8 sequence at the end of `bytes` (a lead
// byte followed by fewer continuation bytes than it announces), or 0.
std::size_t incompleteUTF8Tail(const Bytes& bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::uint8_t byte = bytes[size - back];
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 0;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
    }
    return length > back ? back : 0;
  }
  return 0;
}

// Decodes the chunks of one text handler, in order, carrying a character
// split between two chunks over to the later one. Any thread, one chunk at a
// time.
class UTF8ChunkDecoder final {
 public:
  std::string decode(const Bytes& chunk) {
    const std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    const std::size_t tail = incompleteUTF8Tail(pending_);
    const std::size_t complete = pending_.size() - tail;
    std::string text =
        decodeUTF8Replacing(std::span<const std::uint8_t>(pending_.data(), complete));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(complete));
    return text;
  }
  // What is left at the end: an incomplete sequence, as replacement text.
  std::optional<std::string> takeRest() {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    std::string text = decodeUTF8Replacing(pending_);
    pending_.clear();
    return text;
  }

 private:
  std::mutex mutex_;
  Bytes pending_;
};

}  // namespace

DataStreamRequest::DataStreamRequest(UUID id, URLRequestConvertible convertible,
                                     bool automaticallyCancelOnStreamError,
                                     QueuePtr underlyingQueue, QueuePtr serializationQueue,
                                     std::shared_ptr<EventMonitor> eventMonitor,
                                     std::shared_ptr<RequestInterceptor> interceptor,
                                     std::weak_ptr<RequestDelegate> delegate)
    : Request(id, std::move(underlyingQueue), std::move(serializationQueue),
              std::move(eventMonitor), std::move(interceptor), std::move(delegate)),
      convertible_(std::move(convertible)),
      automaticallyCancelOnStreamError_(automaticallyCancelOnStreamError),
      streamMutableState_(StreamMutableState{}) {}

void DataStreamRequest::CancellationToken::cancel() const {
  if (const auto live = request.lock()) live->Request::cancel();
}

Request::TaskRef DataStreamRequest::createTask(const platform::URLRequest& request,
                                               platform::URLSession& session) {
  return session.dataTask(request);
}

// Chunks and their fan-out.

void DataStreamRequest::didReceiveData(const Bytes& chunk) {
  // The order of chunks, and of the input-stream view's pauses and resumes,
  // rests on this queue.
  underlyingQueue()->preconditionOnQueue();
  std::shared_ptr<DataStreamPipe> pipe;
  std::vector<std::function<void(const Chunk&)>> streams;
  streamMutableState_.write([&](StreamMutableState& s) {
    pipe = s.outputStream;
    // Counted before any of them runs, so that a completion due meanwhile
    // waits for all of them.
    s.numberOfExecutingStreams += static_cast<int>(s.streams.size());
    streams = s.streams;
  });
  // The pipe never blocks, so the write happens here, before the fan-out.
  if (pipe && pipe->write(chunk)) pauseForReader();
  if (streams.empty()) return;
  // Every handler's delivery shares the one chunk, and each keeps it until
  // its handler has run: while the chunks not yet handled hold more than the
  // task's receive window, the task stops reading (a slow handler is not
  // buried under the body).
  Chunk shared;
  std::shared_ptr<platform::ReceiveWindow> window;
  if (const auto data = std::dynamic_pointer_cast<platform::URLSessionDataTask>(lastTask()))
    window = data->receiveWindow();
  if (window) {
    const auto size = static_cast<std::int64_t>(chunk.size());
    window->hold(size);
    shared = Chunk(new Bytes(chunk), [window, size](const Bytes* bytes) {
      delete bytes;
      window->release(size);
    });
  } else {
    shared = std::make_shared<const Bytes>(chunk);
  }
  underlyingQueue()->async([me = self(), streams = std::move(streams), shared = std::move(shared)] {
    for (const auto& stream : streams) stream(shared);
  });
}

void DataStreamRequest::runStreamClosure(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    setError(asSerializationError(platform::Error::fromCurrentException()));
    Request::cancel();
  }
}

void DataStreamRequest::finishExecutingStream() {
  std::vector<Closure> due;
  streamMutableState_.write([&](StreamMutableState& s) {
    --s.numberOfExecutingStreams;
    if (s.numberOfExecutingStreams == 0 && !s.enqueuedCompletionEvents.empty()) {
      due = std::move(s.enqueuedCompletionEvents);
      s.enqueuedCompletionEvents.clear();
    }
  });
  if (due.empty()) return;
  // The request may have been cleaned up already; the events still need it.
  underlyingQueue()->async([me = self(), due = std::move(due)] {
    for (const auto& event : due) event();
  });
}

// Registration and completion.

void DataStreamRequest::appendStream(std::function<void(const Chunk&)> closure, QueuePtr queue,
                                     CompletionDelivery delivery) {
  streamMutableState_.write(
      [&](StreamMutableState& s) { s.streams.push_back(std::move(closure)); });
  appendStreamCompletion(std::move(queue), std::move(delivery));
}

void DataStreamRequest::appendStreamCompletion(QueuePtr queue, CompletionDelivery delivery) {
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  appendResponseSerializer([weak, queue, delivery] {
    const auto me = weak.lock();
    if (!me) return;
    me->underlyingQueue()->async([me, queue, delivery] {
      std::weak_ptr<DataStreamRequest> weakMe = me;
      me->withMutableState([&](MutableState& state) {
        state.responseSerializerCompletions.push_back([weakMe, queue, delivery] {
          const auto request = weakMe.lock();
          if (!request) return;
          // The request has finished: no chunk comes any more, and the chunks
          // on their way hold the handlers they need. A handler kept beyond
          // its completion would keep whatever it holds, often the holder of
          // this request (a subscriber), and so the session, for ever.
          std::vector<std::function<void(const Chunk&)>> released;  // outside the lock
          const bool enqueueNow =
              request->streamMutableState_.write([&](StreamMutableState& stream) {
                released = std::exchange(stream.streams, {});
                if (stream.numberOfExecutingStreams == 0) return true;
                stream.enqueuedCompletionEvents.push_back([weakMe, queue, delivery] {
                  if (const auto later = weakMe.lock()) later->enqueueCompletion(queue, delivery);
                });
                return false;
              });
          if (enqueueNow) request->enqueueCompletion(queue, delivery);
        });
      });
      me->processNextResponseSerializer();
    });
  });
}

void DataStreamRequest::enqueueCompletion(const QueuePtr& queue,
                                          const CompletionDelivery& delivery) {
  underlyingQueue()->preconditionOnQueue();
  if (delivery.prepare) delivery.prepare();
  queue->async([me = self(), deliver = delivery.deliver] {
    // One reading of the request's state, so that the parts belong together.
    TaskRef task;
    Completion completion = me->withMutableState([&](const MutableState& s) {
      if (!s.tasks.empty()) task = s.tasks.back();
      return Completion{s.requests.empty() ? std::nullopt
                                           : std::optional<platform::URLRequest>(s.requests.back()),
                        nullptr,
                        s.metrics.empty()
                            ? std::nullopt
                            : std::optional<platform::URLSessionTaskMetrics>(s.metrics.back()),
                        s.error};
    });
    // The task's response has its own lock: read outside the request's.
    if (task) {
      completion.response =
          std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
    }
    try {
      deliver(completion, me->token());
    } catch (...) {
      // A handler's failure on the completion event has nothing left to fail.
    }
  });
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::responseStream(
    QueuePtr queue, Handler<Bytes, Never> handler) {
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  auto closure = [weak, queue, handler](const Chunk& chunk) {
    const auto me = weak.lock();
    if (!me) return;
    queue->async([me, handler, chunk] {
      me->runStreamClosure([&] {
        handler(Stream<Bytes, Never>{Event<Bytes, Never>::stream(platform::success(*chunk)),
                                     me->token()});
      });
      me->finishExecutingStream();
    });
  };
  appendStream(std::move(closure), queue,
               {nullptr, [handler](const Completion& completion, const CancellationToken& token) {
                  handler(Stream<Bytes, Never>{Event<Bytes, Never>::complete(completion), token});
                }});
  return self();
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::responseStream(
    Handler<Bytes, Never> handler) {
  return responseStream(platform::dispatch::Queue::main(), std::move(handler));
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::responseStreamString(
    QueuePtr queue, Handler<std::string, Never> handler) {
  using TextStream = Stream<std::string, Never>;
  using TextEvent = Event<std::string, Never>;
  const auto decoder = std::make_shared<UTF8ChunkDecoder>();
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  auto closure = [weak, queue, handler, decoder](const Chunk& chunk) {
    const auto me = weak.lock();
    if (!me) return;
    me->serializationQueue()->async([me, queue, handler, decoder, chunk] {
      std::string text = decoder->decode(*chunk);
      // The chunk goes along until its text is handled (see didReceiveData).
      me->underlyingQueue()->async([me, queue, handler, text = std::move(text), chunk] {
        me->withEventMonitor([&](EventMonitor& m) {
          m.requestDidParseStream(
              me, AnyResponse(platform::Result<std::string, PNError>(platform::success(text))));
        });
        queue->async([me, handler, text, chunk] {
          me->runStreamClosure([&] {
            handler(TextStream{TextEvent::stream(platform::success(text)), me->token()});
          });
          me->finishExecutingStream();
          static_cast<void>(chunk);
        });
      });
    });
  };
  // A sequence cut short by the end of the body is still text the handler
  // is owed, before the end itself. It is taken and reported on the
  // underlying queue, as every text chunk is, once the chunks have all run.
  const auto rest = std::make_shared<std::optional<std::string>>();
  auto prepare = [weak, decoder, rest] {
    *rest = decoder->takeRest();
    const auto me = weak.lock();
    if (!*rest || !me) return;
    me->withEventMonitor([&](EventMonitor& m) {
      m.requestDidParseStream(
          me, AnyResponse(platform::Result<std::string, PNError>(platform::success(**rest))));
    });
  };
  auto deliver = [handler, rest](const Completion& completion, const CancellationToken& token) {
    if (*rest) {
      try {
        handler(TextStream{TextEvent::stream(platform::success(**rest)), token});
      } catch (...) {
        // The request has already finished and the other handlers may have
        // their completions: there is nothing left to fail, and this
        // handler is still owed its own.
      }
    }
    handler(TextStream{TextEvent::complete(completion), token});
  };
  appendStream(std::move(closure), queue, {std::move(prepare), std::move(deliver)});
  return self();
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::responseStreamString(
    Handler<std::string, Never> handler) {
  return responseStreamString(platform::dispatch::Queue::main(), std::move(handler));
}

// The HTTP response.

void DataStreamRequest::didReceiveResponse(
    const HTTPResponseRef& response,
    std::function<void(platform::URLSessionResponseDisposition)> completion) {
  underlyingQueue()->preconditionOnQueue();
  const auto handler = streamMutableState_.get(&StreamMutableState::httpResponseHandler);
  if (!handler) return askResponseDisposition(nullptr, nullptr, response, std::move(completion));
  askResponseDisposition(handler->queue, handler->handler, response, std::move(completion));
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::setHTTPResponseHandler(
    QueuePtr queue, HTTPResponseHandlerFunction handler) {
  std::optional<HTTPResponseHandler> earlier;  // released outside the lock
  streamMutableState_.write([&](StreamMutableState& s) {
    earlier = std::move(s.httpResponseHandler);
    s.httpResponseHandler = HTTPResponseHandler{std::move(queue), std::move(handler)};
  });
  return self();
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::setHTTPResponseObserver(
    QueuePtr queue, std::function<void(const HTTPResponseRef&)> observer) {
  return setHTTPResponseHandler(
      std::move(queue), [observer = std::move(observer)](const HTTPResponseRef& response,
                                                         ResponseDispositionCompletion completion) {
        observer(response);
        completion(ResponseDisposition::allow);
      });
}

// Validation.

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate(Validation validation) {
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  appendValidator([weak, validation = std::move(validation)] {
    const auto me = weak.lock();
    if (!me || me->error()) return;
    const auto response = me->response();
    if (!response) return;
    const auto request = me->request();
    const ValidationResult result = validation(request, *response);
    if (const auto* failure = result.failure()) {
      me->setError(customValidationError(*failure));
    }
    me->withEventMonitor([&](EventMonitor& m) {
      m.requestDidValidateRequestResponseWithResult(me, request, response, result);
    });
  });
  return self();
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate(AcceptableStatusCodes statusCodes) {
  return validate(
      [statusCodes = std::move(statusCodes)](const std::optional<platform::URLRequest>&,
                                             const platform::HTTPURLResponse& response) {
        return asValidationResult(validateStatusCode(statusCodes, response));
      });
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate(
    AcceptableContentTypes contentTypes) {
  return validate(
      [contentTypes = std::move(contentTypes)](const std::optional<platform::URLRequest>&,
                                               const platform::HTTPURLResponse& response) {
        return asValidationResult(validateContentType(contentTypes.resolve(), response));
      });
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate() {
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  validate(AcceptableStatusCodes::defaultCodes());
  return validate(AcceptableContentTypes([weak]() -> std::vector<std::string> {
    const auto me = weak.lock();
    return acceptableContentTypes(me ? me->request() : std::nullopt);
  }));
}

// The input-stream view.

std::shared_ptr<platform::InputStream> DataStreamRequest::asInputStream(std::size_t bufferSize) {
  auto pipe = std::make_shared<DataStreamPipe>(bufferSize);
  const std::weak_ptr<DataStreamRequest> weak = weakSelf();
  const std::weak_ptr<DataStreamPipe> weakPipe = pipe;
  pipe->setDrainHandler([weak, weakPipe] {
    const auto me = weak.lock();
    auto drained = weakPipe.lock();
    if (!me || !drained) return;
    me->underlyingQueue()->async(
        [me, drained = std::move(drained)] { me->resumeAfterReaderDrained(drained); });
  });
  auto input = pipe->makeInputStream();
  std::shared_ptr<DataStreamPipe> earlier;
  bool ended = false;
  streamMutableState_.write([&](StreamMutableState& s) {
    earlier = std::exchange(s.outputStream, pipe);
    ended = s.bodyEnded;
  });
  // Nothing will be written any more: a reader would wait for ever.
  if (ended) {
    const auto error = this->error();
    pipe->finish(error ? platform::Error(*error)
                       : inputStreamError(requestAlreadyEnded,
                                          "The request had ended before this input stream "
                                          "was made."));
  }
  // Its reader would otherwise take a clean end for the whole body.
  if (earlier) {
    earlier->finish(inputStreamError(replacedByNewerStream,
                                     "The request's body now goes to a newer input stream."));
    // The task may be paused for the earlier reader, whose draining no
    // longer counts: without this the newer reader would wait for ever.
    underlyingQueue()->async([me = self()] { me->resumeAfterReaderDrained(nullptr); });
  }
  Request::resume();
  return input;
}

void DataStreamRequest::pauseForReader() {
  // Only a running request is paused: a suspended one is already still,
  // and a cancelled one must run to its end.
  withMutableState([](MutableState& s) {
    if (s.state != State::resumed || s.tasks.empty()) return;
    s.tasks.back()->suspend();
  });
}

void DataStreamRequest::resumeAfterReaderDrained(const std::shared_ptr<DataStreamPipe>& drained) {
  const auto current = streamMutableState_.get(&StreamMutableState::outputStream);
  // A replaced view no longer steers the task.
  if (drained && drained != current) return;
  // Still full: the write that filled it asked for another drain.
  if (current && current->waitingBytes() > current->highWaterMark()) return;
  withMutableState([](MutableState& s) {
    if (s.state != State::resumed || s.tasks.empty()) return;
    s.tasks.back()->resume();
  });
}

void DataStreamRequest::reset() {
  Request::reset();
  std::shared_ptr<DataStreamPipe> pipe;
  streamMutableState_.write([&](StreamMutableState& s) {
    if (s.outputStream && s.outputStream->hasReceivedBytes()) pipe = std::move(s.outputStream);
  });
  if (pipe) {
    pipe->finish(inputStreamError(restartedByRetry,
                                  "The request was retried after part of its body was written "
                                  "to the input stream."));
  }
}

void DataStreamRequest::finish(std::optional<PNError> error) {
  underlyingQueue()->preconditionOnQueue();
  const auto pipe = streamMutableState_.write([](StreamMutableState& s) {
    s.bodyEnded = true;
    return s.outputStream;
  });
  if (pipe) {
    std::optional<PNError> final = error ? error : this->error();
    pipe->finish(final ? std::optional<platform::Error>(platform::Error(*final)) : std::nullopt);
  }
  Request::finish(std::move(error));
}

}  // namespace pneumatic
