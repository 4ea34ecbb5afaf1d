// Session: the request factory of the HTTP library and the owner of one URL
// session, its delegate and its queues.
//
// A factory makes a request object and hands it to perform(), which, on the
// root queue, records it; on the request queue builds and adapts its URL
// request; back on the root queue creates its task, maps it and mirrors the
// request's state onto it. The session answers the requests' questions
// (RequestDelegate: start rule, retries, cleanup) and the delegate's
// (SessionStateProvider: which request owns a task, completion paired with
// metrics, credentials, invalidation).
//
// Ownership: the session holds each performed request until its cleanup and
// each mapped task; requests and the delegate hold the session weakly. Work
// still under way (a URL request being built or adapted, a retry waiting for
// its delay) keeps the session alive until it is done. Releasing the last
// reference finishes every request that has a task with
// PNError.sessionDeinitialized and cancels the URL session.
//
// Threads: factories and the operations over all requests may be called
// from any thread. All mutable state of the session lives on its serial root
// queue and is touched only there, so it needs no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/async/composite_event_monitor.h"
#include "net/core/request_convertibles.h"
#include "net/core/request_delegate.h"
#include "net/core/request_extensions.h"
#include "net/core/request_task_map.h"
#include "net/core/session_delegate.h"
#include "net/core/session_state_provider.h"
#include "net/core/upload_request.h"
#include "net/features/cached_response_handler.h"
#include "net/features/redirect_handler.h"
#include "net/features/request_interceptor.h"
#include "net/features/server_trust_manager.h"
#include "net/requests/data_request.h"
#include "net/requests/download_destination.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

class DataStreamRequest;
class DownloadRequest;
class WebSocketRequest;
struct WebSocketRequestConfiguration;
class MultipartFormData;

// Everything but the URL session, its delegate and the root queue.
// How a Session is set up, besides its URL session, delegate and root queue.
struct SessionOptions {
  bool startRequestsImmediately = true;
  // None: a serial queue "<root label>.requestQueue" targeting the root queue.
  platform::dispatch::QueuePtr requestQueue;
  // None: a serial queue "<root label>.serializationQueue" targeting the root queue.
  platform::dispatch::QueuePtr serializationQueue;
  std::shared_ptr<RequestInterceptor> interceptor;
  std::shared_ptr<ServerTrustManager> serverTrustManager;
  std::shared_ptr<RedirectHandler> redirectHandler;
  std::shared_ptr<CachedResponseHandler> cachedResponseHandler;
  // Added after the notifications monitor every session has.
  std::vector<std::shared_ptr<EventMonitor>> eventMonitors;
};

class Session final : public RequestDelegate,
                      public SessionStateProvider,
                      public std::enable_shared_from_this<Session> {
 public:
  using QueuePtr = platform::dispatch::QueuePtr;
  using RequestConvertible = pneumatic::RequestConvertible;
  using RequestEncodableConvertible = pneumatic::RequestEncodableConvertible;
  using ParameterlessRequestConvertible = pneumatic::ParameterlessRequestConvertible;
  using Upload = pneumatic::Upload;

  using Options = SessionOptions;

  static constexpr std::string_view kRootQueueLabel = "org.pneumatic.session.rootQueue";

  // Builds the URL session from the configuration, with its delegate queue
  // ("<root label>.sessionDelegate") on a serial queue targeting `rootQueue`
  // (the main queue is used as it is). A null delegate or root queue gets a
  // new one. Fatal for a background configuration.
  static std::shared_ptr<Session> make(
      platform::URLSessionConfiguration configuration = pn::defaultConfiguration(),
      std::shared_ptr<SessionDelegate> delegate = nullptr, QueuePtr rootQueue = nullptr,
      Options options = {});
  static std::shared_ptr<Session> make(platform::URLSessionConfiguration configuration,
                                       Options options) {
    return make(std::move(configuration), nullptr, nullptr, std::move(options));
  }
  // Takes an existing URL session whose delegate is `delegate` and whose
  // delegate queue runs on `rootQueue` (fatal otherwise).
  static std::shared_ptr<Session> make(std::shared_ptr<platform::URLSession> session,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       QueuePtr rootQueue, Options options = {});

  // The process-wide session with the default headers, made on first use
  // (thread-safe) and never released.
  static const std::shared_ptr<Session>& defaultSession();

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<platform::URLSession>& session() const { return session_; }
  const std::shared_ptr<SessionDelegate>& delegate() const { return delegate_; }
  const QueuePtr& rootQueue() const { return rootQueue_; }
  bool startRequestsImmediately() const { return startRequestsImmediately_; }
  const QueuePtr& requestQueue() const { return requestQueue_; }
  const QueuePtr& serializationQueue() const { return serializationQueue_; }
  const std::shared_ptr<RequestInterceptor>& interceptor() const { return interceptor_; }
  const std::shared_ptr<CompositeEventMonitor>& eventMonitor() const { return eventMonitor_; }
  const std::vector<std::shared_ptr<EventMonitor>>& defaultEventMonitors() const {
    return defaultEventMonitors_;
  }

  // Calls `body` with the active requests, later, on the root queue.
  void withAllRequests(
      std::function<void(const std::unordered_set<std::shared_ptr<Request>>&)> body);
  // Cancels every active request, then calls `completion` on `queue`.
  void cancelAllRequests(QueuePtr queue = platform::dispatch::Queue::main(),
                         std::function<void()> completion = nullptr);

  // Data requests.
  std::shared_ptr<DataRequest> request(
      URLConvertible url, HTTPMethod method = HTTPMethod::get,
      std::optional<Parameters> parameters = std::nullopt,
      std::shared_ptr<const ParameterEncoding> encoding = std::make_shared<const URLEncoding>(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr);
  // `parameters` is any encodable value (std::nullopt for none).
  template <class P>
  std::shared_ptr<DataRequest> requestEncodable(
      URLConvertible url, HTTPMethod method, const P& parameters,
      std::shared_ptr<const ParameterEncoder> encoder =
          URLEncodedFormParameterEncoder::defaultEncoder(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr) {
    return requestConvertible(
        URLRequestConvertible(
            std::make_shared<RequestEncodableConvertible>(RequestEncodableConvertible{
                std::move(url), std::move(method), anyEncodable(parameters), std::move(encoder),
                std::move(headers), std::move(requestModifier)})),
        std::move(interceptor));
  }
  std::shared_ptr<DataRequest> requestConvertible(
      URLRequestConvertible convertible, std::shared_ptr<RequestInterceptor> interceptor = nullptr);

  // Uploads.
  std::shared_ptr<UploadRequest> uploadData(
      Bytes data, URLConvertible url, HTTPMethod method = HTTPMethod::post,
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadDataConvertible(
      Bytes data, URLRequestConvertible convertible,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);
  // The same with bytes the caller shares: they go to the wire uncopied.
  std::shared_ptr<UploadRequest> uploadData(
      std::shared_ptr<const Bytes> data, URLConvertible url, HTTPMethod method = HTTPMethod::post,
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadDataConvertible(
      std::shared_ptr<const Bytes> data, URLRequestConvertible convertible,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);
  // The file is the caller's and is never removed.
  std::shared_ptr<UploadRequest> uploadFile(
      platform::URL fileURL, URLConvertible url, HTTPMethod method = HTTPMethod::post,
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadFileConvertible(
      platform::URL fileURL, URLRequestConvertible convertible,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);
  std::shared_ptr<UploadRequest> uploadStream(
      std::shared_ptr<platform::InputStream> stream, URLConvertible url,
      HTTPMethod method = HTTPMethod::post, std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadStreamConvertible(
      std::shared_ptr<platform::InputStream> stream, URLRequestConvertible convertible,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);
  // Any upload source (the multipart factories build on it).
  std::shared_ptr<UploadRequest> upload(
      std::shared_ptr<const UploadConvertible> upload,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);

  // Multipart uploads. The form is encoded in memory when its content is
  // below `encodingMemoryThreshold` bytes (by default
  // MultipartFormData::encodingMemoryThreshold), else into a temporary file
  // that is removed when the request finishes. The closure forms hand a new
  // form, made on `fileManager` (null: the process's), to `builder` at once.
  static constexpr std::uint64_t kMultipartEncodingMemoryThreshold = 10'000'000;
  std::shared_ptr<UploadRequest> uploadMultipartClosure(
      const std::function<void(MultipartFormData&)>& builder, URLConvertible url,
      std::uint64_t encodingMemoryThreshold = kMultipartEncodingMemoryThreshold,
      HTTPMethod method = HTTPMethod::post, std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadMultipartClosureConvertible(
      const std::function<void(MultipartFormData&)>& builder, URLRequestConvertible convertible,
      std::uint64_t encodingMemoryThreshold = kMultipartEncodingMemoryThreshold,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);
  std::shared_ptr<UploadRequest> uploadMultipart(
      std::shared_ptr<MultipartFormData> multipartFormData, URLConvertible url,
      std::uint64_t encodingMemoryThreshold = kMultipartEncodingMemoryThreshold,
      HTTPMethod method = HTTPMethod::post, std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<UploadRequest> uploadMultipartConvertible(
      std::shared_ptr<MultipartFormData> multipartFormData, URLRequestConvertible convertible,
      std::uint64_t encodingMemoryThreshold = kMultipartEncodingMemoryThreshold,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      std::shared_ptr<const platform::FileManager> fileManager = nullptr);

  // Downloads. Without a destination the file stays beside the temporary
  // file, named "Pneumatic_" plus its name.
  std::shared_ptr<DownloadRequest> download(
      URLConvertible url, HTTPMethod method = HTTPMethod::get,
      std::optional<Parameters> parameters = std::nullopt,
      std::shared_ptr<const ParameterEncoding> encoding = std::make_shared<const URLEncoding>(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr, DownloadRequestDestination destination = nullptr);
  // `parameters` is any encodable value (std::nullopt for none).
  template <class P>
  std::shared_ptr<DownloadRequest> downloadEncodable(
      URLConvertible url, HTTPMethod method, const P& parameters,
      std::shared_ptr<const ParameterEncoder> encoder =
          URLEncodedFormParameterEncoder::defaultEncoder(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr, DownloadRequestDestination destination = nullptr) {
    return downloadConvertible(
        URLRequestConvertible(
            std::make_shared<RequestEncodableConvertible>(RequestEncodableConvertible{
                std::move(url), std::move(method), anyEncodable(parameters), std::move(encoder),
                std::move(headers), std::move(requestModifier)})),
        std::move(interceptor), std::move(destination));
  }
  std::shared_ptr<DownloadRequest> downloadConvertible(
      URLRequestConvertible convertible, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      DownloadRequestDestination destination = nullptr);
  // Continues an interrupted download; no URL request is built or adapted.
  std::shared_ptr<DownloadRequest> downloadResumingWith(
      Bytes resumeData, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      DownloadRequestDestination destination = nullptr);

  // WebSocket requests. Always "GET"; without a configuration, the default one.
  std::shared_ptr<WebSocketRequest> webSocketRequest(
      URLConvertible url, std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<WebSocketRequest> webSocketRequest(
      URLConvertible url, const WebSocketRequestConfiguration& configuration,
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr);
  // `parameters` is any encodable value (std::nullopt for none).
  template <class P>
  std::shared_ptr<WebSocketRequest> webSocketRequestEncodable(
      URLConvertible url, const WebSocketRequestConfiguration& configuration, const P& parameters,
      std::shared_ptr<const ParameterEncoder> encoder =
          URLEncodedFormParameterEncoder::defaultEncoder(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr) {
    return webSocketRequestConvertible(
        URLRequestConvertible(
            std::make_shared<RequestEncodableConvertible>(RequestEncodableConvertible{
                std::move(url), HTTPMethod::get, anyEncodable(parameters), std::move(encoder),
                std::move(headers), std::move(requestModifier)})),
        configuration, std::move(interceptor));
  }
  std::shared_ptr<WebSocketRequest> webSocketRequestConvertible(
      URLRequestConvertible convertible, const WebSocketRequestConfiguration& configuration,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr);

  // Data streams: the body handed over chunk by chunk (DataStreamRequest).
  // `parameters` is any encodable value (std::nullopt for none).
  template <class P>
  std::shared_ptr<DataStreamRequest> streamRequestEncodable(
      URLConvertible url, HTTPMethod method, const P& parameters,
      std::shared_ptr<const ParameterEncoder> encoder =
          URLEncodedFormParameterEncoder::defaultEncoder(),
      std::optional<HTTPHeaders> headers = std::nullopt,
      bool automaticallyCancelOnStreamError = false,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr) {
    return streamRequestConvertible(
        URLRequestConvertible(
            std::make_shared<RequestEncodableConvertible>(RequestEncodableConvertible{
                std::move(url), std::move(method), anyEncodable(parameters), std::move(encoder),
                std::move(headers), std::move(requestModifier)})),
        automaticallyCancelOnStreamError, std::move(interceptor));
  }
  // No parameters.
  std::shared_ptr<DataStreamRequest> streamRequest(
      URLConvertible url, HTTPMethod method = HTTPMethod::get,
      std::optional<HTTPHeaders> headers = std::nullopt,
      bool automaticallyCancelOnStreamError = false,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
      RequestModifier requestModifier = nullptr);
  std::shared_ptr<DataStreamRequest> streamRequestConvertible(
      URLRequestConvertible convertible, bool automaticallyCancelOnStreamError = false,
      std::shared_ptr<RequestInterceptor> interceptor = nullptr);

  // The pipeline.
  void perform(const std::shared_ptr<Request>& request);
  void didCreateURLRequest(const platform::URLRequest& urlRequest,
                           const std::shared_ptr<Request>& request);
  void didReceiveResumeData(const Bytes& data, const std::shared_ptr<Request>& request);
  // The request's and the session's interceptors combined (request first).
  std::shared_ptr<RequestAdapter> adapter(const Request& request) const;
  std::shared_ptr<RequestRetrier> retrier(const Request& request) const;

  // RequestDelegate.
  const platform::URLSessionConfiguration& sessionConfiguration() const override;
  bool startImmediately() const override { return startRequestsImmediately_; }
  void cleanup(const std::shared_ptr<Request>& request) override;
  void retryResult(const std::shared_ptr<Request>& request, const PNError& error,
                   std::function<void(RetryResult)> completion) override;
  void retryRequest(const std::shared_ptr<Request>& request, std::optional<double> delay) override;

  // SessionStateProvider.
  std::shared_ptr<ServerTrustManager> serverTrustManager() const override {
    return serverTrustManager_;
  }
  std::shared_ptr<RedirectHandler> redirectHandler() const override { return redirectHandler_; }
  std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const override {
    return cachedResponseHandler_;
  }
  std::shared_ptr<Request> requestForTask(const platform::URLSessionTask& task) override;
  void didGatherMetricsForTask(const platform::URLSessionTask& task) override;
  void didCompleteTask(const platform::URLSessionTask& task,
                       std::function<void()> completion) override;
  std::optional<platform::URLCredential> credential(
      const platform::URLSessionTask& task, const platform::URLProtectionSpace& space) override;
  void cancelRequestsForSessionInvalidation(std::optional<platform::Error> error) override;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  Session(Key, std::shared_ptr<platform::URLSession> session,
          std::shared_ptr<SessionDelegate> delegate, QueuePtr rootQueue, Options options);

 private:
  template <class P>
  static std::optional<AnyEncodable> anyEncodable(const P& parameters) {
    if constexpr (std::is_same_v<P, std::nullopt_t>) {
      return std::nullopt;
    } else if constexpr (requires {
                           parameters.has_value();
                           *parameters;
                         }) {
      if (!parameters) return std::nullopt;
      return AnyEncodable(*parameters);
    } else {
      return AnyEncodable(parameters);
    }
  }

  std::shared_ptr<UploadRequest> makeUploadRequest(
      std::shared_ptr<const UploadConvertible> upload,
      std::shared_ptr<RequestInterceptor> interceptor,
      std::shared_ptr<const platform::FileManager> fileManager);
  // Builds and adapts the URL request of `request` (on the request queue);
  // `gate` decides, once the URL request exists, whether a task is made; it
  // is told whether the steps run inline on the root queue (else queued there).
  void performSetupOperations(const std::shared_ptr<Request>& request,
                              const URLRequestConvertible& convertible,
                              std::function<bool(bool)> gate);
  // The upload gate: makes the request's uploadable.
  bool performUploadRequest(const std::shared_ptr<UploadRequest>& request, bool inlineSteps);
  void performDownloadRequest(const std::shared_ptr<Request>& request);
  void registerTask(const std::shared_ptr<platform::URLSessionTask>& task,
                    const std::shared_ptr<Request>& request);
  void updateStatesForTask(const std::shared_ptr<platform::URLSessionTask>& task,
                           const std::shared_ptr<Request>& request);
  void finishRequestsForDeinit();

  const std::shared_ptr<platform::URLSession> session_;
  const std::shared_ptr<SessionDelegate> delegate_;
  const QueuePtr rootQueue_;
  const bool startRequestsImmediately_;
  const QueuePtr requestQueue_;
  const QueuePtr serializationQueue_;
  const std::shared_ptr<RequestInterceptor> interceptor_;
  const std::shared_ptr<ServerTrustManager> serverTrustManager_;
  const std::shared_ptr<RedirectHandler> redirectHandler_;
  const std::shared_ptr<CachedResponseHandler> cachedResponseHandler_;
  const std::vector<std::shared_ptr<EventMonitor>> defaultEventMonitors_;
  const std::shared_ptr<CompositeEventMonitor> eventMonitor_;

  // Root queue only.
  RequestTaskMap requestTaskMap_;
  std::unordered_set<std::shared_ptr<Request>> activeRequests_;
  std::unordered_map<const platform::URLSessionTask*, std::function<void()>> waitingCompletions_;
};

// The same object as Session::defaultSession().
const std::shared_ptr<Session>& defaultSession();

}  // namespace pneumatic
