// Session: construction, the default session, the operations over all
// requests, the factories and the state-provider answers.
#include "net/core/session.h"

#include "net/core/fatal.h"
#include "net/core/request_notifications.h"
#include "platform/runtime/no_destructor.h"

namespace pneumatic {

namespace {

using platform::dispatch::Queue;

// The queue a URL session's delegate queue runs its work on.
Queue* underlying(const platform::dispatch::QueuePtr& queue) {
  // Looks one level down only: a queue targeting the root yields the root, a queue without a
  // target yields itself. The raw pointer is meant for comparing and owns nothing.
  if (!queue) return nullptr;
  return queue->target() ? queue->target().get() : queue.get();
}

}  // namespace

// Builds the queue chain and the URL session, then leaves the wiring to the other make(). With a
// caller's queue labelled "app", a serial queue "app" targets it and "app.sessionDelegate" targets
// that one, so delegate callbacks and the session's own work cannot overlap.
std::shared_ptr<Session> Session::make(platform::URLSessionConfiguration configuration,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       QueuePtr rootQueue, Options options) {
  // Has to come before the configuration is moved into the URL session below.
  precondition(!configuration.identifier, "A session cannot use a background configuration.");
  if (!delegate) delegate = std::make_shared<SessionDelegate>();
  if (!rootQueue) rootQueue = Queue::makeSerial(std::string(kRootQueueLabel));
  // Everything of the session runs on one serial queue of its own that
  // targets the caller's; the main queue is serial already.
  QueuePtr serialRoot =
      rootQueue == Queue::main() ? rootQueue : Queue::makeSerial(rootQueue->label(), rootQueue);
  // Targets serialRoot directly, which is what the constructor checks for.
  auto delegateQueue = Queue::makeSerial(serialRoot->label() + ".sessionDelegate", serialRoot);
  // The delegate is shared here and moved only in the next call, since both the URL session and
  // the Session need it.
  auto urlSession = platform::URLSession::make(std::move(configuration), delegate, delegateQueue);
  return make(std::move(urlSession), std::move(delegate), std::move(serialRoot),
              std::move(options));
}

// Adopts a URL session that already exists. The root queue is used as given, without a serial
// queue in front of it, so it must itself be serial, and the URL session's delegate queue must be
// that queue or target it.
std::shared_ptr<Session> Session::make(std::shared_ptr<platform::URLSession> session,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       QueuePtr rootQueue, Options options) {
  precondition(session && delegate && rootQueue,
               "A session needs a URL session, delegate and queue.");
  // The Key argument lets make_shared reach the constructor while construction stays with the
  // class, so that the steps below are not skipped.
  auto made = std::make_shared<Session>(Key{}, std::move(session), std::move(delegate),
                                        std::move(rootQueue), std::move(options));
  // These two links can be made only now, because a weak pointer to the session needs its shared
  // owner to exist.
  made->delegate_->setEventMonitor(made->eventMonitor_);
  // Weak because the session owns its delegate; a strong link back would form a cycle and keep
  // both alive for good.
  made->delegate_->setStateProvider(std::weak_ptr<SessionStateProvider>(made));
  return made;
}

// Queues passed in the options are used as they are; otherwise serial queues targeting the root
// are made, so their work takes turns with the root's. Initialisers read rootQueue_ and not the
// parameter, which has been moved from. This relies on rootQueue_ being declared before those
// queues, and defaultEventMonitors_ before eventMonitor_, as members are initialised in
// declaration order.
Session::Session(Key, std::shared_ptr<platform::URLSession> session,
                 std::shared_ptr<SessionDelegate> delegate, QueuePtr rootQueue, Options options)
    : session_(std::move(session)),
      delegate_(std::move(delegate)),
      rootQueue_(std::move(rootQueue)),
      startRequestsImmediately_(options.startRequestsImmediately),
      requestQueue_(options.requestQueue
                        ? std::move(options.requestQueue)
                        : Queue::makeSerial(rootQueue_->label() + ".requestQueue", rootQueue_)),
      serializationQueue_(
          options.serializationQueue
              ? std::move(options.serializationQueue)
              : Queue::makeSerial(rootQueue_->label() + ".serializationQueue", rootQueue_)),
      interceptor_(std::move(options.interceptor)),
      serverTrustManager_(std::move(options.serverTrustManager)),
      redirectHandler_(std::move(options.redirectHandler)),
      cachedResponseHandler_(std::move(options.cachedResponseHandler)),
      defaultEventMonitors_{std::make_shared<PneumaticNotifications>()},
      eventMonitor_([&] {
        // Works on a copy, so the default list stays intact. The defaults come first and the
        // caller's monitors follow in their given order.
        auto monitors = defaultEventMonitors_;
        for (auto& monitor : options.eventMonitors) monitors.push_back(std::move(monitor));
        return CompositeEventMonitor::make(std::move(monitors));
      }()) {
  // Repeated here because the make() that adopts a URL session does not look at its configuration.
  precondition(!session_->configuration().identifier);
  const auto& delegateQueue = session_->delegateQueue();
  precondition(delegateQueue != nullptr);
  // The state-provider methods below stop the process when they are called off the root queue, so
  // a delegate queue running elsewhere is refused at construction and not at the first callback.
  precondition(delegateQueue == rootQueue_ || underlying(delegateQueue) == rootQueue_.get(),
               "The URL session's delegate queue must run on the root queue.");
}

// The finishes are queued before the tasks are cancelled, so that requests are handed the
// deinitialisation error ahead of what the cancellation brings.
Session::~Session() {
  finishRequestsForDeinit();
  session_->invalidateAndCancel();
}

void Session::finishRequestsForDeinit() {
  // requests() returns a list of strong references, so the requests outlive the map that is about
  // to be destroyed.
  for (const auto& request : requestTaskMap_.requests()) {
    // Captures the request and not the session: shared_from_this() cannot be used during
    // destruction, and the block may run after the session is gone.
    rootQueue_->async([request] { request->finish(PNError::sessionDeinitialized()); });
  }
}

const std::shared_ptr<Session>& Session::defaultSession() {
  // A function-local static is built once, on first use, even when threads race for it.
  // NoDestructor keeps it from being destroyed at exit, so ~Session() does not run for this
  // session.
  static platform::NoDestructor<std::shared_ptr<Session>> instance([] {
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    // The headers must be set before the configuration is moved into make().
    setHeaders(configuration, HTTPHeaders::defaultHeaders());
    return make(std::move(configuration), std::make_shared<SessionDelegate>(defaultFileManager()),
                Queue::makeSerial(std::string(kRootQueueLabel)), Options{});
  }());
  return instance.get();
}

const std::shared_ptr<Session>& defaultSession() {
  return Session::defaultSession();
}

void Session::withAllRequests(
    std::function<void(const std::unordered_set<std::shared_ptr<Request>>&)> body) {
  // Returns at once; the body runs later on the root queue, and self keeps the session alive until
  // then. The body gets the live set and not a copy, so it must copy what it wants to keep after
  // it returns.
  rootQueue_->async(
      [self = shared_from_this(), body = std::move(body)] { body(self->activeRequests_); });
}

// The completion tells that cancel() has been called on every active request; nothing here waits
// for them to finish. The queue is used even without a completion, so it must not be null.
void Session::cancelAllRequests(QueuePtr queue, std::function<void()> completion) {
  withAllRequests([queue = std::move(queue), completion = std::move(completion)](
                      const std::unordered_set<std::shared_ptr<Request>>& requests) {
    for (const auto& request : requests) request->cancel();
    // Queued after the loop, so the completion cannot run before the last cancel() call has
    // returned.
    queue->async([completion] {
      if (completion) completion();
    });
  });
}

// Factories.

std::shared_ptr<DataRequest> Session::request(URLConvertible url, HTTPMethod method,
                                              std::optional<Parameters> parameters,
                                              std::shared_ptr<const ParameterEncoding> encoding,
                                              std::optional<HTTPHeaders> headers,
                                              std::shared_ptr<RequestInterceptor> interceptor,
                                              RequestModifier requestModifier) {
  // The parts are only stored in the convertible here; no URL request is built from them in this
  // method.
  return requestConvertible(
      URLRequestConvertible(std::make_shared<RequestConvertible>(
          RequestConvertible{std::move(url), std::move(method), std::move(parameters),
                             std::move(encoding), std::move(headers), std::move(requestModifier)})),
      std::move(interceptor));
}

// Data requests made from separate parts come through here too. The interceptor passed on belongs
// to this one request and is separate from the session's own.
std::shared_ptr<DataRequest> Session::requestConvertible(
    URLRequestConvertible convertible, std::shared_ptr<RequestInterceptor> interceptor) {
  // Each request gets a fresh identifier and shares the session's queues and event monitor. Its
  // delegate link is weak, so holding a request does not keep the session alive.
  auto request = std::make_shared<DataRequest>(
      UUID::random(), std::move(convertible), rootQueue_, serializationQueue_, eventMonitor_,
      std::move(interceptor), std::weak_ptr<RequestDelegate>(shared_from_this()));
  // Runs before the caller has the request, so whatever the caller adds to it comes after this
  // call.
  perform(request);
  return request;
}

// The common end of all upload factories: they differ only in how they build the upload, while
// queues, monitor and the weak delegate link are set in this one place.
std::shared_ptr<UploadRequest> Session::makeUploadRequest(
    std::shared_ptr<const UploadConvertible> upload,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  auto request = std::make_shared<UploadRequest>(
      UUID::random(), std::move(upload), rootQueue_, serializationQueue_, eventMonitor_,
      std::move(interceptor), std::move(fileManager),
      std::weak_ptr<RequestDelegate>(shared_from_this()));
  perform(request);
  return request;
}

std::shared_ptr<UploadRequest> Session::upload(
    std::shared_ptr<const UploadConvertible> upload,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  return makeUploadRequest(std::move(upload), std::move(interceptor), std::move(fileManager));
}

namespace {

// Uploads take their body from the uploadable, so this convertible carries neither parameters nor
// an encoding.
URLRequestConvertible parameterless(URLConvertible url, HTTPMethod method,
                                    std::optional<HTTPHeaders> headers,
                                    RequestModifier requestModifier) {
  return URLRequestConvertible(
      std::make_shared<ParameterlessRequestConvertible>(ParameterlessRequestConvertible{
          std::move(url), std::move(method), std::move(headers), std::move(requestModifier)}));
}

// Joins the two halves of an upload, the request to send and the content to send with it, for
// content that is at hand when the factory is called.
std::shared_ptr<const UploadConvertible> uploadOf(URLRequestConvertible convertible,
                                                  Uploadable uploadable) {
  return std::make_shared<const Upload>(
      std::move(convertible), std::make_shared<const ReadyUploadable>(std::move(uploadable)));
}

}  // namespace

std::shared_ptr<UploadRequest> Session::uploadData(
    Bytes data, URLConvertible url, HTTPMethod method, std::optional<HTTPHeaders> headers,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  // Wraps the URL parts in a convertible and goes on to the convertible form, so both forms take
  // one path. The file and stream factories are paired in the same way.
  return uploadDataConvertible(std::move(data),
                               parameterless(std::move(url), std::move(method), std::move(headers),
                                             std::move(requestModifier)),
                               std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadDataConvertible(
    Bytes data, URLRequestConvertible convertible, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // The bytes are moved at every hop, so a large body is not copied by these factories as long as
  // the caller moves it in.
  return makeUploadRequest(uploadOf(std::move(convertible), Uploadable::data(std::move(data))),
                           std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadData(
    std::shared_ptr<const Bytes> data, URLConvertible url, HTTPMethod method,
    std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  return uploadDataConvertible(std::move(data),
                               parameterless(std::move(url), std::move(method), std::move(headers),
                                             std::move(requestModifier)),
                               std::move(interceptor), std::move(fileManager));
}

// Takes the body by shared pointer, so the caller can keep using the same bytes without a second
// copy being made here.
std::shared_ptr<UploadRequest> Session::uploadDataConvertible(
    std::shared_ptr<const Bytes> data, URLRequestConvertible convertible,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  return makeUploadRequest(uploadOf(std::move(convertible), Uploadable::data(std::move(data))),
                           std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadFile(
    platform::URL fileURL, URLConvertible url, HTTPMethod method,
    std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  return uploadFileConvertible(std::move(fileURL),
                               parameterless(std::move(url), std::move(method), std::move(headers),
                                             std::move(requestModifier)),
                               std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadFileConvertible(
    platform::URL fileURL, URLRequestConvertible convertible,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // Passes on the location only; this method does not open or read the file.
  return makeUploadRequest(
      uploadOf(std::move(convertible), Uploadable::file(std::move(fileURL), false)),
      std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadStream(
    std::shared_ptr<platform::InputStream> stream, URLConvertible url, HTTPMethod method,
    std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  return uploadStreamConvertible(std::move(stream),
                                 parameterless(std::move(url), std::move(method),
                                               std::move(headers), std::move(requestModifier)),
                                 std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadStreamConvertible(
    std::shared_ptr<platform::InputStream> stream, URLRequestConvertible convertible,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // Hands over the stream object itself. Reading uses a stream up, so the caller should not read
  // from it or pass it to a second upload.
  return makeUploadRequest(uploadOf(std::move(convertible), Uploadable::stream(std::move(stream))),
                           std::move(interceptor), std::move(fileManager));
}

// RequestDelegate.

const platform::URLSessionConfiguration& Session::sessionConfiguration() const {
  // Returned by reference, so copy it if it has to outlive the session.
  return session_->configuration();
}

void Session::cleanup(const std::shared_ptr<Request>& request) {
  // Cleanup runs where the request's last serializer left off; the set lives
  // on the root queue.
  if (rootQueue_->isCurrent()) {
    activeRequests_.erase(request);
    return;
  }
  // Holding self and the request keeps both alive until the erasure has run.
  rootQueue_->async([self = shared_from_this(), request] { self->activeRequests_.erase(request); });
}

// SessionStateProvider.

std::shared_ptr<Request> Session::requestForTask(const platform::URLSessionTask& task) {
  // The map has no lock; running on the root queue is what protects it. An unknown task gives
  // null.
  rootQueue_->preconditionOnQueue();
  return requestTaskMap_.request(task);
}

std::optional<platform::URLCredential> Session::credential(
    const platform::URLSessionTask& task, const platform::URLProtectionSpace& space) {
  rootQueue_->preconditionOnQueue();
  // A credential set on the request wins over the storage. A task without a request is no error
  // here and falls through to the storage.
  if (const auto request = requestTaskMap_.request(task)) {
    if (auto own = request->credential()) return own;
  }
  const auto& storage = session_->configuration().urlCredentialStorage;
  // No storage in the configuration means no stored credential to offer.
  if (!storage) return std::nullopt;
  return storage->defaultCredential(space);
}

void Session::cancelRequestsForSessionInvalidation(std::optional<platform::Error> error) {
  rootQueue_->preconditionOnQueue();
  // Walks a snapshot, so finish() may lead to changes in the map without disturbing the loop. The
  // calls are direct, unlike those made at destruction, because this already runs on the root
  // queue.
  for (const auto& request : requestTaskMap_.requests()) {
    // Every request gets its own copy of the same error, which may be empty.
    request->finish(PNError::sessionInvalidated(error));
  }
}

}  // namespace pneumatic
