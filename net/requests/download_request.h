// DownloadRequest: a request whose response body the URL session writes to a
// temporary file, which the session delegate then moves to the place the
// request's destination chooses.
//
// A download starts from a URL request (built and adapted like any other) or
// from resume data left by an interrupted download. It can be cancelled with
// or without asking for resume data; the data it got (or that its failure
// carries) is kept for a later Session::downloadResumingWith. Validators and
// response handlers see the final file URL instead of an in-memory body;
// handlers deliver DownloadResponse records, one at a time on the
// serialization queue, completions in order on the caller's queues.
//
// Threads: as Request. The resume data and file URL sit behind a lock of
// their own, never held together with the request's lock. The session
// delegate calls updateDownloadProgress and didFinishDownloading on its queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "net/async/event_monitor.h"
#include "net/core/request.h"
#include "net/core/request_kind_hooks.h"
#include "net/core/response.h"
#include "net/core/url_convertible.h"
#include "net/features/response_serializer.h"
#include "net/features/validation.h"
#include "net/requests/download_destination.h"

namespace pneumatic {

class DownloadRequest final : public Request, public DownloadTaskReceiver {
 public:
  using Options = DownloadRequestOptions;
  using Destination = DownloadRequestDestination;

  // What a download starts from; fixed for the request's life.
  class Downloadable final {
   public:
    enum class Kind { request, resumeData };

    static Downloadable request(URLRequestConvertible convertible) {
      return Downloadable(std::move(convertible));
    }
    static Downloadable resumeData(Bytes data) { return Downloadable(std::move(data)); }

    Kind kind() const { return value_.index() == 0 ? Kind::request : Kind::resumeData; }
    // The convertible of the request kind, else null.
    const URLRequestConvertible* convertible() const {
      return std::get_if<URLRequestConvertible>(&value_);
    }
    // The data of the resume-data kind, else null.
    const Bytes* data() const { return std::get_if<Bytes>(&value_); }

   private:
    explicit Downloadable(URLRequestConvertible convertible) : value_(std::move(convertible)) {}
    explicit Downloadable(Bytes data) : value_(std::move(data)) {}
    std::variant<URLRequestConvertible, Bytes> value_;
  };

  struct DownloadRequestMutableState {
    std::optional<Bytes> resumeData;
    std::optional<platform::URL> fileURL;
  };

  // (last URL request, HTTP response, file URL) -> success or the error.
  using Validation = std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                                    const platform::HTTPURLResponse&,
                                                    const std::optional<platform::URL>&)>;
  template <class T>
  using Completion = std::function<void(const DownloadResponse<T>&)>;
  using ResumeDataCompletion = std::function<void(const std::optional<Bytes>&)>;

  DownloadRequest(UUID id, Downloadable downloadable, QueuePtr underlyingQueue,
                  QueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                  std::shared_ptr<RequestInterceptor> interceptor,
                  std::weak_ptr<RequestDelegate> delegate,
                  Destination destination = defaultDownloadDestination());

  using Request::response;

  const Downloadable& downloadable() const { return downloadable_; }
  const Destination& destination() const { return destination_; }
  // Where the finished file was moved; none before (or after a failed move).
  std::optional<platform::URL> fileURL() const;
  // The data a cancel asked for, else the resume data that the request's
  // error carries, else none.
  std::optional<Bytes> resumeData() const override;

  // Tasks, made by the session.
  TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session) override;
  TaskRef createResumeTask(const Bytes& data, platform::URLSession& session);

  // Cancelling; a request already cancelled or finished is left as it is and
  // a given completion is never called.
  std::shared_ptr<DownloadRequest> cancel();
  // True: asks for resume data and keeps it, telling nobody; false: cancel().
  std::shared_ptr<DownloadRequest> cancelProducingResumeData(bool produceResumeData);
  // `completion` gets the resume data (none when the download cannot be
  // resumed) on the URL session's delegate queue.
  std::shared_ptr<DownloadRequest> cancelByProducingResumeData(ResumeDataCompletion completion);
  // The shared body of the cancels (the asynchronous wrappers call it too).
  std::shared_ptr<DownloadRequest> performCancel(ResumeDataCompletion completion);

  // The session delegate's calls, on its queue. `bytesWritten` is this
  // step's count (the offset when a download resumes).
  void updateDownloadProgress(std::int64_t bytesWritten,
                              std::int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloading(const TaskRef& task,
                            platform::Result<platform::URL, PNError> result) override;

  // Validation, run in order when the task completes, skipped once the
  // request has an error or when there is no HTTP response.
  std::shared_ptr<DownloadRequest> validate(Validation validation);
  std::shared_ptr<DownloadRequest> validate(AcceptableStatusCodes statusCodes);
  // Fails without a file (dataFileNil) or when it cannot be read
  // (dataFileReadFailed); an empty file passes.
  std::shared_ptr<DownloadRequest> validate(AcceptableContentTypes contentTypes);
  // Status codes 200 to 299, then the types of the request's "Accept" header.
  std::shared_ptr<DownloadRequest> validate();

  // Response handlers. Each completion runs once, on its queue (the main
  // queue by default), after every handler of the request has run.
  std::shared_ptr<DownloadRequest> response(QueuePtr queue,
                                            Completion<std::optional<platform::URL>> completion);
  std::shared_ptr<DownloadRequest> response(Completion<std::optional<platform::URL>> completion);

  std::shared_ptr<DownloadRequest> responseURL(QueuePtr queue,
                                               Completion<platform::URL> completion);
  std::shared_ptr<DownloadRequest> responseURL(Completion<platform::URL> completion);

  // Any serializer with serializeDownload(request, response, fileURL, error).
  template <class S>
  std::shared_ptr<DownloadRequest> responseSerialized(
      QueuePtr queue, std::shared_ptr<S> serializer,
      Completion<typename std::remove_const_t<S>::SerializedObject> completion);

  std::shared_ptr<DownloadRequest> responseData(
      QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
      std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
      Completion<SharedBytes> completion);
  std::shared_ptr<DownloadRequest> responseData(QueuePtr queue, Completion<SharedBytes> completion);
  std::shared_ptr<DownloadRequest> responseData(Completion<SharedBytes> completion);

  std::shared_ptr<DownloadRequest> responseString(
      QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
      std::optional<StringEncoding> encoding, std::set<int> emptyResponseCodes,
      std::set<HTTPMethod> emptyRequestMethods, Completion<std::string> completion);
  std::shared_ptr<DownloadRequest> responseString(QueuePtr queue,
                                                  Completion<std::string> completion);
  std::shared_ptr<DownloadRequest> responseString(Completion<std::string> completion);

  std::shared_ptr<DownloadRequest> responseJSON(
      QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
      std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
      JSONReadingOptions options, Completion<nlohmann::json> completion);
  std::shared_ptr<DownloadRequest> responseJSON(QueuePtr queue,
                                                Completion<nlohmann::json> completion);
  std::shared_ptr<DownloadRequest> responseJSON(Completion<nlohmann::json> completion);

  template <class T, class Decoder = platform::coding::JSONDecoder>
  std::shared_ptr<DownloadRequest> responseDecodable(
      QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor, Decoder decoder,
      std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
      Completion<T> completion) {
    return responseSerialized(std::move(queue),
                              std::make_shared<const DecodableResponseSerializer<T>>(
                                  std::move(preprocessor), std::move(decoder),
                                  std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                              std::move(completion));
  }
  template <class T>
  std::shared_ptr<DownloadRequest> responseDecodable(QueuePtr queue, Completion<T> completion) {
    return responseSerialized(std::move(queue),
                              std::make_shared<const DecodableResponseSerializer<T>>(),
                              std::move(completion));
  }
  template <class T>
  std::shared_ptr<DownloadRequest> responseDecodable(Completion<T> completion) {
    return responseDecodable<T>(platform::dispatch::Queue::main(), std::move(completion));
  }

  // The control and configuration operations, returning this request's type.
  std::shared_ptr<DownloadRequest> resume() { return chained(Request::resume()); }
  std::shared_ptr<DownloadRequest> suspend() { return chained(Request::suspend()); }
  std::shared_ptr<DownloadRequest> authenticate(
      std::string username, std::string password,
      platform::URLCredentialPersistence persistence =
          platform::URLCredentialPersistence::forSession) {
    return chained(Request::authenticate(std::move(username), std::move(password), persistence));
  }
  std::shared_ptr<DownloadRequest> authenticate(platform::URLCredential credential) {
    return chained(Request::authenticate(std::move(credential)));
  }
  std::shared_ptr<DownloadRequest> downloadProgress(QueuePtr queue, ProgressHandler handler) {
    return chained(Request::downloadProgress(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> uploadProgress(QueuePtr queue, ProgressHandler handler) {
    return chained(Request::uploadProgress(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> cURLDescription(
      QueuePtr queue, std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> cURLDescription(
      std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> redirect(std::shared_ptr<RedirectHandler> handler) {
    return chained(Request::redirect(std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> cacheResponse(std::shared_ptr<CachedResponseHandler> handler) {
    return chained(Request::cacheResponse(std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> onURLRequestCreation(
      QueuePtr queue, std::function<void(const platform::URLRequest&)> handler) {
    return chained(Request::onURLRequestCreation(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DownloadRequest> onURLSessionTaskCreation(
      QueuePtr queue, std::function<void(const TaskRef&)> handler) {
    return chained(Request::onURLSessionTaskCreation(std::move(queue), std::move(handler)));
  }
  // The progress counters (the overloads above hide the base's accessors).
  const platform::Progress& uploadProgress() const { return Request::uploadProgress(); }
  const platform::Progress& downloadProgress() const { return Request::downloadProgress(); }

  // DownloadTaskReceiver.
  const URLRequestConvertible* requestConvertible() const override {
    return downloadable_.convertible();
  }
  DownloadDestinationResult destination(const platform::URL& temporaryURL,
                                        const platform::HTTPURLResponse& response) override {
    return destination_(temporaryURL, response);
  }
  void didCreateDestinationURL(const platform::URL& destination) override;

 protected:
  void reset() override;
  void performCancel() override;

 private:
  std::shared_ptr<DownloadRequest> chained(const std::shared_ptr<Request>&) { return self(); }
  std::shared_ptr<DownloadRequest> self() {
    return std::static_pointer_cast<DownloadRequest>(shared_from_this());
  }
  static double systemUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::optional<platform::Error> anyError() const {
    auto stored = error();
    if (!stored) return std::nullopt;
    return platform::Error(*stored);
  }
  template <class T>
  DownloadResponse<T> makeResponse(platform::Result<T, PNError> result, double duration) const {
    return DownloadResponse<T>{request(),        Request::response(), fileURL(),
                               resumeData(),     lastMetrics(),       duration,
                               std::move(result)};
  }
  // Queues the caller's completion and lets processing go on.
  template <class R>
  void completeResponse(const QueuePtr& queue, std::function<void(const R&)> completion,
                        R response);
  // Builds, reports and delivers (or retries) one serialized result.
  template <class T>
  void deliverSerialized(QueuePtr queue, Completion<T> completion,
                         platform::Result<T, PNError> result, double serializationDuration);

  Protected<DownloadRequestMutableState> mutableDownloadState_;
  const Downloadable downloadable_;
  const Destination destination_;
};

template <class R>
void DownloadRequest::completeResponse(const QueuePtr& queue,
                                       std::function<void(const R&)> completion, R response) {
  withMutableState([&](MutableState& s) {
    s.responseSerializerCompletions.push_back(
        [queue, completion = std::move(completion), response = std::move(response)] {
          queue->async([completion, response] { completion(response); });
        });
  });
  processNextResponseSerializer();
}

template <class T>
void DownloadRequest::deliverSerialized(QueuePtr queue, Completion<T> completion,
                                        platform::Result<T, PNError> result,
                                        double serializationDuration) {
  auto response = makeResponse<T>(std::move(result), serializationDuration);
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidParseDownloadResponseValue(self(), AnyResponse(response));
  });
  const auto session = delegate();
  if (response.result.isFailure() && state() != State::cancelled && session) {
    session->retryResult(
        self(), *response.result.failure(),
        [me = self(), session, queue, completion, response](RetryResult retry) mutable {
          switch (retry.kind()) {
            case RetryResult::Kind::retry:
            case RetryResult::Kind::retryWithDelay:
              session->retryRequest(me, retry.delay());
              return;
            case RetryResult::Kind::doNotRetry:
              me->completeResponse(queue, std::move(completion), std::move(response));
              return;
            case RetryResult::Kind::doNotRetryWithError: {
              auto error =
                  asPNErrorOrFail(*retry.error(), "Received retryError was not already PNError");
              auto failed = me->makeResponse<T>(platform::failure(std::move(error)),
                                                response.serializationDuration);
              me->completeResponse(queue, std::move(completion), std::move(failed));
              return;
            }
          }
        });
    return;
  }
  completeResponse(queue, std::move(completion), std::move(response));
}

template <class S>
std::shared_ptr<DownloadRequest> DownloadRequest::responseSerialized(
    QueuePtr queue, std::shared_ptr<S> serializer,
    Completion<typename std::remove_const_t<S>::SerializedObject> completion) {
  using T = typename std::remove_const_t<S>::SerializedObject;
  auto me = self();
  appendResponseSerializer([me, queue, serializer, completion] {
    const double start = systemUptime();
    platform::Result<T, PNError> result = [&]() -> platform::Result<T, PNError> {
      try {
        return platform::success(serializer->serializeDownload(
            me->request(), me->Request::response(), me->fileURL(), me->anyError()));
      } catch (...) {
        return platform::failure(asSerializationError(platform::Error::fromCurrentException()));
      }
    }();
    const double end = systemUptime();
    me->underlyingQueue()->asyncOrRunNext(
        [me, queue, completion, result = std::move(result), duration = end - start]() mutable {
          me->deliverSerialized<T>(queue, std::move(completion), std::move(result), duration);
        });
  });
  return me;
}

}  // namespace pneumatic
