#include "platform/urlsession/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/urlsession/content_decoder.h"
#include "platform/urlsession/curl_errors.h"
#include "platform/urlsession/delivery.h"
#include "platform/urlsession/download_file.h"
#include "platform/urlsession/header_lines.h"
#include "platform/urlsession/redirects.h"
#include "platform/urlsession/response_head.h"
#include "platform/urlsession/stream_pump.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer_callbacks.h"

namespace platform::detail {
namespace {

double idleSeconds(const URLRequest& request, const URLSessionConfiguration& configuration) {
  double idle =
      configuration.timeoutIntervalForRequest > 0 ? configuration.timeoutIntervalForRequest : 60.0;
  if (request.timeoutInterval > 0 && request.timeoutInterval < idle) idle = request.timeoutInterval;
  return idle;
}

}  // namespace

Transfer::Transfer(TransferEngine& engine, std::shared_ptr<URLSessionTask> task)
    : engine_(engine),
      task_(std::move(task)),
      session_(TaskAccess::session(*task_)),
      isDownload_(task_->kind() == URLSessionTask::Kind::download),
      isUpload_(task_->kind() == URLSessionTask::Kind::upload),
      cancelledBeforeStart_(task_->state() == URLSessionTaskState::canceling) {
  if (auto* data = dynamic_cast<URLSessionDataTask*>(task_.get())) {
    hasCompletionHandler_ = static_cast<bool>(TaskAccess::completionHandler(*data));
  }
  hasDelegate_ = session_->delegate() != nullptr;
}

void Transfer::watchReceiveWindow() {
  auto* data = dynamic_cast<URLSessionDataTask*>(task_.get());
  // Only what goes to a delegate waits for someone else; a completion
  // handler's body is the result itself.
  if (!data || isDownload_ || hasCompletionHandler_ || !hasDelegate_) return;
  window_ = data->receiveWindow();
  std::weak_ptr<Transfer> weak = weak_from_this();
  std::weak_ptr<TransferEngine> weakEngine = engine_.shared_from_this();
  window_->setWake([weak, weakEngine] {
    if (auto e = weakEngine.lock()) {
      e->post([weak] {
        if (auto t = weak.lock()) t->onWindowOpened();
      });
    }
  });
}

Transfer::~Transfer() {
  releaseHop();
  // A partial file that resume data names stays for a later download.
  if (download_ && !keepPartialFile_) discardDownloadFile();
}

void Transfer::start() {
  taskStartDate_ = std::chrono::system_clock::now();
  taskStart_ = lastActivity_ = Clock::now();
  if (task_->state() == URLSessionTaskState::canceling) {
    if (cancelledBeforeStart_) return finishUnstarted();
    // Cancelled since its start was queued: the cancel's own command follows
    // and ends the task, so that what it owes its caller (a resume-data
    // answer) goes out ahead of the completion.
    awaitingCancel_ = true;
    return;
  }
  if (isDownload_) {
    auto* d = static_cast<URLSessionDownloadTask*>(task_.get());
    if (TaskAccess::resumeData(*d)) {
      beginDownloadFromResumeData();
      return;
    }
  }
  URLRequest first = TaskAccess::requestForFirstSend(*task_);
  if (serveFromCache(first)) return;
  startHop(std::move(first), true);
}

bool Transfer::serveFromCache(const URLRequest& request) {
  const auto& configuration = engine_.configuration();
  const auto& cache = configuration.urlCache;
  if (!cache || isDownload_ || isUpload_ || request.httpMethod != "GET" || !request.url)
    return false;
  auto policy = request.cachePolicy;
  if (policy == URLRequestCachePolicy::useProtocolCachePolicy)
    policy = configuration.requestCachePolicy;
  std::optional<CachedURLResponse> cached;
  switch (policy) {
    case URLRequestCachePolicy::reloadIgnoringLocalCacheData:
    case URLRequestCachePolicy::reloadIgnoringLocalAndRemoteCacheData:
    case URLRequestCachePolicy::reloadRevalidatingCacheData:
      return false;
    case URLRequestCachePolicy::useProtocolCachePolicy:
      cached = cache->cachedResponse(request);
      if (cached && !URLCache::isFresh(*cached)) cached.reset();
      break;
    case URLRequestCachePolicy::returnCacheDataElseLoad:
    case URLRequestCachePolicy::returnCacheDataDontLoad:
      cached = cache->cachedResponse(request);
      break;
  }
  auto http = cached ? std::dynamic_pointer_cast<const HTTPURLResponse>(cached->response) : nullptr;
  if (!http) {
    if (policy != URLRequestCachePolicy::returnCacheDataDontLoad) return false;
    hop_ = Hop();
    hop_->request = request;
    fail(URLErrorCode::resourceUnavailable, "no cached response and loading is not allowed");
    return true;
  }
  // The stored response stands for this hop; nothing goes on the wire.
  servedFromCache_ = true;
  hop_ = Hop();
  hop_->request = request;
  hop_->startDate = std::chrono::system_clock::now();
  hop_->status = http->statusCode();
  hop_->response = http;
  hop_->heldBody = cached->data;
  URLSessionTaskTransactionMetrics m;
  m.request = request;
  m.response = http;
  m.fetchStartDate = m.responseStartDate = m.responseEndDate = hop_->startDate;
  m.resourceFetchType = URLSessionTaskTransactionMetrics::ResourceFetchType::localCache;
  transactions_.push_back(std::move(m));
  becomeFinal(true);
  return true;
}

void Transfer::resume() {
  suspended_ = false;
  lastActivity_ = Clock::now();
  applyPause();
}

void Transfer::suspend() {
  suspended_ = true;
  applyPause();
}

void Transfer::applyPause() {
  if (!hop_ || !attached_) return;
  int bits = 0;
  if (suspended_ || recvPaused_) bits |= CURLPAUSE_RECV;
  if (suspended_ || sendPaused_) bits |= CURLPAUSE_SEND;
  if (bits != 0) hop_->paused = true;
  curl_easy_pause(static_cast<CURL*>(hop_->handle), bits);
}

void Transfer::finishUnstarted() {
  if (const auto data = unstartedResumeData()) {
    // Cancelled before it began: the resume data it was made from stays usable.
    return finish(URLError(URLErrorCode::cancelled).withResumeData(*data));
  }
  finish(errorFor(URLErrorCode::cancelled, std::nullopt));
}

std::optional<Bytes> Transfer::unstartedResumeData() const {
  const auto* d = dynamic_cast<const URLSessionDownloadTask*>(task_.get());
  return d ? TaskAccess::resumeData(*d) : std::nullopt;
}

void Transfer::cancel(URLErrorCode code, ResumeDataCompletion resumeDataCompletion) {
  if (finished_) return;
  auto self = shared_from_this();
  if (awaitingCancel_) {
    if (resumeDataCompletion) {
      post([reply = std::move(resumeDataCompletion), data = unstartedResumeData()](
               URLSession&, URLSessionDelegate*) mutable { reply->answer(std::move(data)); });
    }
    return finishUnstarted();
  }
  if (hop_ && (attached_ || queued_)) {
    recordTransaction();
    if (attached_) engine_.detach(static_cast<CURL*>(hop_->handle));
    attached_ = false;
  }
  URLError error = errorFor(code, std::nullopt);
  if (isDownload_ && resumeDataCompletion) {
    auto data = makeResumeData();
    if (data) {
      error = error.withResumeData(*data);
      keepPartialFile_ = true;
    }
    // Delivered with the completion that follows, and ahead of it.
    post([reply = std::move(resumeDataCompletion), data = std::move(data)](
             URLSession&, URLSessionDelegate*) mutable { reply->answer(std::move(data)); });
  }
  finish(error);
}

void Transfer::startHop(URLRequest next, bool isCurrentRequest) {
  releaseHop();
  hop_ = Hop();
  hop_->request = std::move(next);
  // Room for a usual response head, so that reading it costs no regrowing
  // (the response takes the fields over; a larger block, 1 KiB or more, would
  // make the allocator sort its free lists).
  hop_->fields.reserve(12);
  const URLRequest& request = hop_->request;
  hop_->startDate = std::chrono::system_clock::now();
  hop_->start = lastActivity_ = Clock::now();
  gate_ = Gate::open;
  waitingForGate_ = false;
  heldPending_ = false;
  callbackFailure_.reset();
  tlsFailure_.reset();
  decoder_.reset();
  Bytes().swap(rawPending_);
  decodePending_ = deferredFinish_ = windowPaused_ = false;

  if (!request.url || !request.url->isAbsolute())
    return fail(URLErrorCode::badURL, "no absolute URL");
  const std::string scheme = request.url->scheme();
  if (scheme != "http" && scheme != "https") return fail(URLErrorCode::unsupportedURL);
  if (!request.url->host() || request.url->host()->empty())
    return fail(URLErrorCode::badURL, "no host");
  if (auto reason = request.invalidityReason()) return fail(URLErrorCode::badURL, *reason);
  if (!isCurrentRequest) TaskAccess::setCurrentRequest(*task_, request);

  if (isUpload_ && !uploadBodyDropped_ &&
      TaskAccess::uploadSource(static_cast<URLSessionUploadTask&>(*task_)) ==
          URLSessionUploadTask::BodySource::stream) {
    return askBodyStream();
  }
  configureAndAttach();
}

void Transfer::releaseHop() {
  if (queued_) {
    engine_.withdraw(origin_, this);
    queued_ = false;
  }
  if (hop_ && hop_->handle) {
    if (attached_) engine_.detach(static_cast<CURL*>(hop_->handle));
    engine_.returnHandle(static_cast<CURL*>(hop_->handle),
                         hop_->plain && hop_->completed && !hop_->paused);
    hop_->handle = nullptr;
  }
  attached_ = false;
  // The handle no longer refers to the lines.
  if (hop_) hop_->headers = nullptr;
  if (headerLines_) engine_.returnHeaderLines(std::move(headerLines_));
  if (bodyFile_ >= 0) {
    ::close(bodyFile_);
    bodyFile_ = -1;
  }
  if (pump_) {
    pump_->stop();
    pump_.reset();
  }
  bodyStream_.reset();
  memoryBody_.reset();
  bodyKind_ = BodyKind::none;
  recvPaused_ = sendPaused_ = false;
}

bool Transfer::prepareBody(std::int64_t* length) {
  *length = 0;
  bodyKind_ = BodyKind::none;
  if (isUpload_ && !uploadBodyDropped_) {
    auto& upload = static_cast<URLSessionUploadTask&>(*task_);
    switch (TaskAccess::uploadSource(upload)) {
      case URLSessionUploadTask::BodySource::data:
        memoryBody_ = TaskAccess::uploadData(upload);
        bodyKind_ = BodyKind::memory;
        *length = static_cast<std::int64_t>(memoryBody_->size());
        break;
      case URLSessionUploadTask::BodySource::file: {
        const auto& file = TaskAccess::uploadFile(upload);
        const std::string path = file ? file->filePath().string() : std::string();
        bodyFile_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (bodyFile_ < 0) {
          fail(errno == ENOENT ? URLErrorCode::fileDoesNotExist
                               : URLErrorCode::noPermissionsToReadFile);
          return false;
        }
        struct stat st {};
        if (::fstat(bodyFile_, &st) != 0 || !S_ISREG(st.st_mode)) {
          fail(URLErrorCode::fileIsDirectory);
          return false;
        }
        bodyKind_ = BodyKind::file;
        *length = st.st_size;
        break;
      }
      case URLSessionUploadTask::BodySource::stream: {
        bodyKind_ = BodyKind::stream;
        // A length the caller declared is used; otherwise the body goes chunked.
        *length = -1;
        if (const auto declared = hop_->request.value("Content-Length")) {
          std::int64_t n = -1;
          const auto [end, ec] =
              std::from_chars(declared->data(), declared->data() + declared->size(), n);
          if (ec == std::errc() && end == declared->data() + declared->size() && n >= 0)
            *length = n;
        }
        break;
      }
    }
  } else if (hop_->request.httpBody) {
    // The hop's request outlives the body's use: releaseHop() lets go of
    // this before the hop goes.
    memoryBody_ =
        std::shared_ptr<const Bytes>(std::shared_ptr<const Bytes>(), &*hop_->request.httpBody);
    bodyKind_ = BodyKind::memory;
    *length = static_cast<std::int64_t>(memoryBody_->size());
  }
  TaskAccess::setBytesExpectedToSend(*task_, bodyKind_ == BodyKind::none ? 0 : *length);
  return true;
}

void Transfer::prepareFirstHop() {
  preparedURL_ = TaskAccess::currentURL(*task_);
  if (preparedURL_) preparedOrigin_ = preparedURL_->origin();
}

void Transfer::configureAndAttach() {
  if (!prepareBody(&bodyLength_)) return;
  const URL& url = *hop_->request.url;
  if (preparedURL_ && *preparedURL_ == url) {
    origin_ = std::move(preparedOrigin_);
  } else {
    origin_ = url.origin();
  }
  preparedURL_.reset();
  if (!engine_.hasRoom(origin_)) {
    queued_ = true;
    engine_.wait(origin_, this);
    return;
  }
  attachHandle();
}

void Transfer::admit() {
  if (!queued_) return;
  queued_ = false;
  auto self = shared_from_this();
  attachHandle();
}

void Transfer::attachHandle() {
  const std::int64_t bodyLength = bodyLength_;
  const URLRequest& request = hop_->request;
  const auto& configuration = engine_.configuration();
  // A credential answers only the protection space it was given for: it goes
  // only to the origin of that space.
  const auto found = credentialsByOrigin_.find(origin_);
  const std::string& method = request.httpMethod;
  const bool plain =
      bodyKind_ == BodyKind::none && method == "GET" && found == credentialsByOrigin_.end();
  bool configured = false;
  CURL* h = engine_.takeHandle(plain, &configured);
  hop_->handle = h;
  // A '#' can only start the fragment; without one the text goes as it is.
  // (The URL without its fragment is held here: its text lives as long as it.)
  const std::string& text = request.url->absoluteString();
  std::optional<URL> withoutFragment;
  if (text.find('#') != std::string::npos) withoutFragment = request.url->withoutFragment();
  const std::string& url = withoutFragment ? withoutFragment->absoluteString() : text;
  if (configured) {
    setHopOptions(h, this, url, idleSeconds(request, configuration), errorBuffer_.data());
  } else {
    setCommonOptions(h, this, url, idleSeconds(request, configuration), errorBuffer_.data());
  }

  if (bodyKind_ != BodyKind::none) {
    // Progress reports only matter for what is sent.
    enableProgress(h, this);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (bodyKind_ == BodyKind::stream) {
      std::weak_ptr<Transfer> weak = weak_from_this();
      std::weak_ptr<TransferEngine> weakEngine = engine_.shared_from_this();
      pump_ = StreamPump::start(bodyStream_, [weak, weakEngine] {
        if (auto e = weakEngine.lock()) {
          e->post([weak] {
            if (auto t = weak.lock()) t->onStreamData();
          });
        }
      });
    }
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields: the request's own, then the configuration's where the
  // request has none of that name, then cookies; lines of the session's own
  // follow unless one of those names the field.
  const HTTPHeaderFields& own = request.allHTTPHeaderFields;
  const HTTPHeaderFields& extra = configuration.httpAdditionalHeaders;
  const auto named = [&](std::string_view name) {
    return own.contains(name) || extra.contains(name);
  };
  const bool chunked = bodyKind_ == BodyKind::stream;
  const auto sent = [&](const std::string& name, const std::string& value) {
    // The length and the framing are libcurl's to state (a streamed body
    // may name its own framing).
    if (equalsIgnoringCase(name, "Content-Length")) return false;
    if (!chunked && equalsIgnoringCase(name, "Transfer-Encoding")) return false;
    // The session answers proxy challenges itself; a field of that name set
    // on the request would otherwise travel inside a tunnel to the origin.
    if (equalsIgnoringCase(name, "Proxy-Authorization")) return false;
    return isSafeHeaderValue(value);  // an unsafe one was refused earlier; never sent
  };
  std::optional<std::string> cookie;
  if (request.httpShouldHandleCookies && configuration.httpShouldSetCookies &&
      configuration.httpCookieStorage && !named("Cookie")) {
    cookie = HTTPCookieStorage::requestHeaderValue(
        configuration.httpCookieStorage->cookies(*request.url));
  }
  // libcurl only adds an Expect field for a body, and a form type only for a
  // POST-like request: lines that remove them are only needed there (each
  // line costs libcurl a look at every field it may add).
  const bool postLike = method == "POST" || method == "PUT" || method == "PATCH";
  curl_slist* fixed = fixedHeaderLines(
      (bodyKind_ == BodyKind::none || named("Expect") ? 0u : kNoExpect) |
      (named("Accept-Encoding") ? 0u : kAcceptEncoding) |
      (bodyKind_ == BodyKind::none && postLike && !named("Content-Type") ? kNoContentType : 0u));
  if (!own.empty() || !extra.empty() || cookie) {
    if (!headerLines_) headerLines_ = engine_.takeHeaderLines();
    headerLines_->clear();
    for (const auto& [name, value] : own.fields()) {
      if (sent(name, value)) headerLines_->add(name, value);
    }
    for (const auto& [name, value] : extra.fields()) {
      if (!own.contains(name) && sent(name, value)) headerLines_->add(name, value);
    }
    if (cookie && isSafeHeaderValue(*cookie)) headerLines_->add("Cookie", *cookie);
    hop_->headers = headerLines_->link(fixed);
  } else {
    hop_->headers = fixed;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hop_->headers);

  if (found != credentialsByOrigin_.end()) {
    const auto& [space, credential] = found->second;
    const bool digest = space.authenticationMethod() == AuthenticationMethod::httpDigest;
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, credential.user()->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credential.password().value_or("").c_str());
    hop_->credential = credential;
    hop_->credentialSpace = space;
  }
  if (!applyProxy(h)) return;
  hop_->plain = plain && !proxyRoute_;

  engine_.attach(h, this, origin_);
  attached_ = true;
  lastActivity_ = engine_.turnTime();
  if (suspended_) applyPause();
}

void Transfer::onStreamData() {
  if (finished_ || !attached_ || !sendPaused_) return;
  sendPaused_ = false;
  applyPause();
}

void Transfer::hopFinished(int curlResult) {
  if (finished_ || !hop_) return;
  auto self = shared_from_this();
  recordTransaction();
  engine_.detach(static_cast<CURL*>(hop_->handle));
  attached_ = false;
  hop_->completed = curlResult == CURLE_OK;
  if (callbackFailure_) return fail(*callbackFailure_, callbackFailureDetail_);
  if (curlResult != CURLE_OK) {
    if (tlsFailure_) return fail(*tlsFailure_, tlsFailureDetail_);
    if (handleRefusedTunnel()) return;
    if (handleNoRoute(curlResult)) return;
    // libcurl had to send a streamed body again within the hop (its own
    // authentication round): start the hop over, which asks for a new stream.
    if (curlResult == CURLE_SEND_FAIL_REWIND && bodyKind_ == BodyKind::stream &&
        ++streamRestarts_ <= 3) {
      return startHop(hop_->request);
    }
    std::string detail = curl_easy_strerror(static_cast<CURLcode>(curlResult));
    if (!errorBuffer_.empty() && errorBuffer_[0] != '\0') detail = errorBuffer_.data();
    return fail(replyFailureCode(curlResult, detail).value_or(urlErrorCodeForCurl(curlResult)),
                detail);
  }
  switch (hop_->kind) {
    case HopKind::pending:
      return fail(URLErrorCode::badServerResponse, "no HTTP response");
    case HopKind::redirect:
      return handleRedirect();
    case HopKind::challenge:
      return handleChallenge();
    case HopKind::final:
      // The body still being decoded is finished first.
      if (decodePending_) {
        deferredFinish_ = true;
        return;
      }
      return finishFinalHop();
  }
}

void Transfer::finishFinalHop() {
  switch (hop_->kind) {
    case HopKind::pending:
    case HopKind::redirect:
    case HopKind::challenge:
      return;
    case HopKind::final:
      if (gate_ == Gate::asking) {
        waitingForGate_ = true;
        std::optional<URLSessionResponseDisposition> answer;
        {
          std::lock_guard lock(responseGate_->mutex);
          if (responseGate_->answered) answer = responseGate_->disposition;
        }
        // Answered already: the command on its way will find the task done.
        if (answer) return onResponseAnswer(*answer);
        return packageForGate();
      }
      return completeSuccess();
  }
}

std::optional<URLErrorCode> Transfer::replyFailureCode(int curlResult,
                                                       std::string_view text) const {
  // libcurl gives the same codes for other causes; these are the ones met
  // after the connection was made, while the head of the reply was read.
  if (hop_->kind != HopKind::pending) return std::nullopt;
  char* ip = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(hop_->handle), CURLINFO_PRIMARY_IP, &ip) != CURLE_OK ||
      !ip || !*ip) {
    return std::nullopt;
  }
  switch (static_cast<CURLcode>(curlResult)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Met once connected, this is libcurl refusing the status line: none at
      // all (taken for a reply older than status lines), or one it cannot
      // read ("Unsupported HTTP version in response" for an HTTP/1.1 line
      // whose code is not a number). Either way the reply cannot be parsed;
      // the URL itself was accepted before the connection was made.
      return URLErrorCode::cannotParseResponse;
    case CURLE_WEIRD_SERVER_REPLY:
      if (text.find("status line") != std::string_view::npos ||
          text.find("HTTP version") != std::string_view::npos ||
          text.find("header") != std::string_view::npos) {
        return URLErrorCode::cannotParseResponse;
      }
      return std::nullopt;
    case CURLE_RECV_ERROR:
      // libcurl ends a head that grows past its limit (all header lines of
      // the hop, interim responses included) as a receive error.
      if (text.find("Too large response headers") != std::string_view::npos)
        return URLErrorCode::dataLengthExceedsMaximum;
      return std::nullopt;
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a header line (or a whole head) over its size limit
      // as if it had run out of memory.
      return URLErrorCode::dataLengthExceedsMaximum;
    default:
      return std::nullopt;
  }
}

void Transfer::checkTimers(Clock::time_point now) {
  if (finished_) return;
  const auto& configuration = engine_.configuration();
  if (configuration.timeoutIntervalForResource > 0 &&
      now - taskStart_ > std::chrono::duration<double>(configuration.timeoutIntervalForResource)) {
    auto self = shared_from_this();
    if (hop_ && (attached_ || queued_)) {
      recordTransaction();
      if (attached_) engine_.detach(static_cast<CURL*>(hop_->handle));
      attached_ = false;
    }
    // A failure like any other: a partial download keeps its resume data.
    return fail(URLErrorCode::timedOut, "the resource time limit passed");
  }
  if (retryAfterWaiting(now)) return;
  // Waiting for the receiver is no silence of the server's; waiting for a
  // connection slot counts as silence, as the server would not answer either.
  if (!hop_ || !(attached_ || queued_) || suspended_ || gate_ == Gate::asking || windowPaused_)
    return;
  if (now - lastActivity_ >
      std::chrono::duration<double>(idleSeconds(hop_->request, configuration))) {
    auto self = shared_from_this();
    recordTransaction();
    if (attached_) engine_.detach(static_cast<CURL*>(hop_->handle));
    attached_ = false;
    fail(URLErrorCode::timedOut);
  }
}

void Transfer::onHeadersComplete() {
  const URL& url = *hop_->request.url;
  const auto& configuration = engine_.configuration();
  if (hop_->request.httpShouldHandleCookies && configuration.httpShouldSetCookies &&
      configuration.httpCookieStorage) {
    std::vector<std::string> setCookies;
    for (const auto& [name, value] : hop_->fields) {
      if (equalsIgnoringCase(name, "Set-Cookie")) setCookies.push_back(value);
    }
    if (!setCookies.empty()) {
      configuration.httpCookieStorage->setCookies(setCookies, url, hop_->request.mainDocumentURL,
                                                  configuration.httpCookieAcceptPolicy);
    }
  }
  const int status = hop_->status;
  std::string version = hop_->statusLineVersion.empty() ? "HTTP/1.1" : hop_->statusLineVersion;
  if (status == 401 || status == 407) {
    // A challenge reads each offer from the fields as received.
    hop_->response =
        std::make_shared<const HTTPURLResponse>(url, status, std::move(version), hop_->fields);
  } else {
    // Nothing reads the received fields again: the response takes them over.
    hop_->response = std::make_shared<const HTTPURLResponse>(url, status, std::move(version),
                                                             std::move(hop_->fields));
    hop_->fields.clear();
  }
  if (isRedirectStatus(status) && hop_->response->value("Location")) {
    hop_->kind = HopKind::redirect;
  } else if ((status == 401 && hop_->response->value("WWW-Authenticate")) ||
             (status == 407 && isProxyChallenge())) {
    hop_->kind = HopKind::challenge;
  } else {
    becomeFinal(false);
  }
}

bool Transfer::overBufferLimit(std::int64_t held, std::size_t more) {
  const std::int64_t limit = engine_.configuration().maximumBufferedBodyLength;
  if (limit <= 0 || held + static_cast<std::int64_t>(more) <= limit) return false;
  callbackFailure_ = URLErrorCode::dataLengthExceedsMaximum;
  callbackFailureDetail_ =
      "the body is longer than the " + std::to_string(limit) + "-byte limit for a buffered body";
  return true;
}

void Transfer::becomeFinal(bool fromHeld) {
  hop_->kind = HopKind::final;
  bufferedBodyBytes_ = 0;
  if (const auto* data = dynamic_cast<const URLSessionDataTask*>(task_.get()))
    limitsBody_ = !isDownload_ && (hasCompletionHandler_ || data->keepsWholeBody());
  // A stored response's body was decoded before it was stored.
  if (!servedFromCache_) {
    if (const auto coding = hop_->response->value("Content-Encoding"))
      decoder_ = ContentDecoder::forContentEncoding(*coding);
  }
  TaskAccess::setResponse(*task_, hop_->response);
  TaskAccess::setBytesExpectedToReceive(*task_, hop_->response->expectedContentLength());
  if (isDownload_) {
    if (!prepareDownloadFile()) {
      // Inside a libcurl callback the failure is reported when the hop ends.
      if (fromHeld) fail(*callbackFailure_, callbackFailureDetail_);
      return;
    }
    gate_ = Gate::allowed;
  } else if (hasCompletionHandler_ || !hasDelegate_) {
    gate_ = Gate::allowed;
  } else {
    askResponse();
  }
  if (!fromHeld) return;
  // The hop has already ended: what it held is the body of the final response.
  if (gate_ == Gate::allowed) {
    Bytes held = std::move(hop_->heldBody);
    const Drain result = takeBody(held.data(), held.size());
    if (result == Drain::failed || callbackFailure_)
      return fail(callbackFailure_.value_or(URLErrorCode::cannotDecodeContentData),
                  callbackFailureDetail_);
    if (result == Drain::blocked) {
      deferredFinish_ = true;
      return;
    }
    completeSuccess();
  } else if (decoder_) {
    // Decoding may have to stop on the way: the answer comes back here
    // rather than deliver a prepared package.
    heldPending_ = true;
    deferredFinish_ = true;
  } else {
    heldPending_ = true;
    waitingForGate_ = true;
  }
}

void Transfer::deliverBody(const char* data, std::size_t length, Bytes* owned) {
  if (length == 0) return;
  anyBodyBytes_ = true;
  if (isDownload_) {
    if (!writeDownload(data, length)) {
      callbackFailure_ = URLErrorCode::cannotWriteToFile;
      callbackFailureDetail_ = "the download could not be written";
    }
    return;
  }
  if (limitsBody_) {
    if (overBufferLimit(bufferedBodyBytes_, length)) return;
    bufferedBodyBytes_ += static_cast<std::int64_t>(length);
  }
  TaskAccess::addBytesReceived(*task_, static_cast<std::int64_t>(length));
  if (engine_.configuration().urlCache && !cacheBodyTooLarge_) {
    if (cacheBody_.size() + length > engine_.configuration().urlCache->memoryCapacity() / 20) {
      cacheBodyTooLarge_ = true;
      Bytes().swap(cacheBody_);
    } else {
      appendBytes(cacheBody_, data, length);
    }
  }
  if (hasCompletionHandler_) {
    appendBytes(collected_, data, length);
  } else if (hasDelegate_) {
    // Most tasks never get here (a completion handler, or no delegate): the
    // mailbox is made on first use.
    if (!dataOutbox_) dataOutbox_ = std::make_shared<DataOutbox>();
    if (window_) window_->hold(static_cast<std::int64_t>(length));
    const bool schedule =
        owned ? dataOutbox_->add(std::move(*owned))
              : dataOutbox_->add(data, length,
                                 hop_->response ? hop_->response->expectedContentLength() : -1);
    if (schedule) scheduleData();
  }
}

void Transfer::completeSuccess() {
  auto self = shared_from_this();
  if (isDownload_) {
    finishDownloadFile();
    if (finished_) return;
  }
  const auto& configuration = engine_.configuration();
  if (hop_->credential && hop_->credentialSpace && configuration.urlCredentialStorage &&
      hop_->credential->persistence() != URLCredentialPersistence::none) {
    configuration.urlCredentialStorage->setCredential(*hop_->credential, *hop_->credentialSpace);
  }
  rememberProxyCredential();
  if (!isDownload_ && !servedFromCache_) maybeCache();
  finish(std::nullopt);
}

std::optional<URL> Transfer::errorURL() const {
  if (hop_ && hop_->request.url) return hop_->request.url;
  if (auto current = task_->currentRequest(); current && current->url) return current->url;
  return std::nullopt;
}

URLError Transfer::errorFor(URLErrorCode code, std::optional<std::string> detail) const {
  return URLError(code, errorURL(), std::move(detail));
}

void Transfer::fail(URLErrorCode code, std::optional<std::string> detail) {
  if (finished_) return;
  URLError error = errorFor(code, std::move(detail));
  if (isDownload_ && code != URLErrorCode::cancelled) {
    if (auto data = makeResumeData()) {
      error = error.withResumeData(*data);
      keepPartialFile_ = true;
    }
  }
  finish(error);
}

void Transfer::fillTaskMetrics(URLSessionTaskMetrics& metrics) const {
  metrics.taskInterval.start = taskStartDate_;
  metrics.taskInterval.duration = std::chrono::system_clock::now() - taskStartDate_;
  metrics.redirectCount = redirectCount_;
}

void Transfer::packageForGate() {
  auto self = shared_from_this();
  auto gate = responseGate_;
  std::vector<DelegateBlock> allowed;
  // The hop has ended: nothing more is recorded, and the completion for
  // either answer reports the same metrics. The one for a cancel is only
  // made if that is the answer.
  auto metrics = std::make_shared<URLSessionTaskMetrics>();
  metrics->transactionMetrics = std::move(transactions_);
  transactions_.clear();
  fillTaskMetrics(*metrics);
  finalMetrics_ = metrics;
  std::optional<URL> url = errorURL();
  capture_ = &allowed;
  gate_ = Gate::allowed;
  waitingForGate_ = false;
  flushEarly();
  if (callbackFailure_) {
    fail(*callbackFailure_, callbackFailureDetail_);
  } else {
    completeSuccess();
  }
  capture_ = nullptr;

  std::optional<std::vector<DelegateBlock>> runNow;
  {
    std::lock_guard lock(gate->mutex);
    if (gate->answered) {
      runNow = gate->disposition == URLSessionResponseDisposition::cancel
                   ? cancelledPackage(task_, std::move(metrics), std::move(url))
                   : std::move(allowed);
    } else {
      gate->allowPackage = std::move(allowed);
      gate->task = task_;
      gate->metrics = std::move(metrics);
      gate->url = std::move(url);
      gate->ready = true;
    }
  }
  if (runNow) {
    for (auto& block : *runNow) engine_.deliver(session_, std::move(block));
  }
}

void Transfer::flushEarly() {
  if (heldPending_) {
    heldPending_ = false;
    Bytes held = std::move(hop_->heldBody);
    if (!held.empty()) takeBody(held.data(), held.size());
  }
  if (!early_.empty()) {
    Bytes early = std::move(early_);
    early_.clear();
    deliverBody(reinterpret_cast<const char*>(early.data()), early.size(), &early);
  }
}

void Transfer::finish(std::optional<Error> error) {
  if (finished_) return;
  finished_ = true;
  auto self = shared_from_this();
  releaseHop();
  if (download_ && !keepPartialFile_) discardDownloadFile();
  if (download_) download_->closeKeeping();
  if (finalMetrics_) {
    deliverCompletion(std::move(finalMetrics_), std::move(error));
  } else {
    // Nothing is recorded after the end: the transactions move into the report.
    URLSessionTaskMetrics metrics;
    metrics.transactionMetrics = std::move(transactions_);
    fillTaskMetrics(metrics);
    deliverCompletion(std::move(metrics), std::move(error));
  }
  engine_.remove(task_.get());
}

}  // namespace platform::detail
