// Internal: one started HTTP(S) task on its session's transfer thread.
//
// A transfer runs the task hop by hop (one libcurl easy handle per hop):
// server trust inside the TLS handshake, the request and its body, then the
// response, which either becomes final or leads to a redirect or an HTTP
// authentication challenge decided by the delegate. Everything here runs on
// the transfer thread, except the delegate calls, which are posted to the
// delegate queue, and their answers, which come back as engine commands.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/stream.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/proxy.h"
#include "platform/urlsession/task_driver.h"
#include "platform/urlsession/transfer_engine.h"
#include "platform/urlsession/trust_wait.h"
#include "platform/urlsession/url_error.h"
#include "platform/urlsession/url_session.h"

struct curl_slist;
struct x509_store_ctx_st;

namespace platform::detail {

class ContentDecoder;
class HeaderLines;
struct DataOutbox;
struct ResponseGate;
struct ProgressOutbox;
struct StreamPump;
struct TrustWait;
struct DownloadFile;

class Transfer final : public TaskDriver, public std::enable_shared_from_this<Transfer> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaximumRedirects = 16;

  Transfer(TransferEngine& engine, std::shared_ptr<URLSessionTask> task);
  ~Transfer() override;

  void start() override;
  // The engine lets the waiting hop go on (see TransferEngine::hasRoom).
  void admit();
  // Lets the task's receive window stop and restart reading (delegate data
  // tasks only). Called once, before start(), on the thread that starts the
  // task: it needs nothing of the transfer thread's.
  void watchReceiveWindow();
  // Works out, on the thread that starts the task, what the first hop needs
  // of the task's current request and the transfer thread would otherwise
  // compute (its origin); used if the request is still the same then.
  void prepareFirstHop();
  void resume() override;
  void suspend() override;
  void cancel(URLErrorCode code, ResumeDataCompletion resumeData) override;

  void hopFinished(int curlResult);
  void checkTimers(Clock::time_point now);

  // libcurl callbacks (transfer thread, inside curl_multi_perform).
  std::size_t onHeader(const char* data, std::size_t length);
  std::size_t onWrite(const char* data, std::size_t length);
  std::size_t onRead(char* buffer, std::size_t length);
  int onSeek(std::int64_t offset, int origin);
  int onProgress(std::int64_t downloadNow, std::int64_t uploadNow);
  void onSSLContext(void* sslContext);
  static HandshakeTrust handshakeContext(void* transfer);
  int onVerifyCertificate(x509_store_ctx_st* store);

  URLSessionTask& task() const { return *task_; }
  const std::shared_ptr<URLSessionTask>& taskPointer() const { return task_; }

 private:
  enum class HopKind { pending, final, redirect, challenge };
  enum class Gate { open, asking, allowed };
  enum class BodyKind { none, memory, file, stream };

  struct Hop {
    URLRequest request;
    void* handle = nullptr;         // CURL*
    curl_slist* headers = nullptr;  // into headerLines_ or the fixed lines
    std::chrono::system_clock::time_point startDate;
    Clock::time_point start;
    int status = 0;
    std::string statusLineVersion;
    std::vector<std::pair<std::string, std::string>> fields;
    std::shared_ptr<const HTTPURLResponse> response;
    HopKind kind = HopKind::pending;
    Bytes heldBody;
    std::optional<URLCredential> credential;  // sent with this hop
    std::optional<URLProtectionSpace> credentialSpace;
    std::int64_t bodyOffset = 0;
    std::int64_t sentReported = 0;
    bool recorded = false;
    // A GET without body, credentials or proxy of the session's: its handle
    // may keep its options for the next such hop, when the hop completed
    // and libcurl never paused it.
    bool plain = false;
    bool completed = false;
    bool paused = false;
  };

  // Hops and bodies.
  // `isCurrentRequest`: the request is already the task's current request
  // (the first hop's), so the task's copy need not be replaced.
  void startHop(URLRequest next, bool isCurrentRequest = false);
  // Prepares the hop's body, then sets its easy handle up and attaches it,
  // or leaves the hop waiting for a connection slot of its origin.
  void configureAndAttach();
  void attachHandle();
  bool prepareBody(std::int64_t* length);
  void releaseHop();
  void onHeadersComplete();
  void becomeFinal(bool fromHeldBody);
  // `owned`, when given, holds the same bytes and may be taken over.
  void deliverBody(const char* data, std::size_t length, Bytes* owned = nullptr);

  // Receiving the final response's body (transfer_callbacks.cpp). Bytes
  // taken from libcurl are decoded a slice at a time; when the receiver
  // cannot take more (the response question is open and the early buffer is
  // full, or the receive window is full), decoding stops and libcurl is
  // paused, so a highly compressible body never expands all at once.
  enum class Drain { done, blocked, failed };
  Drain takeBody(const std::uint8_t* data, std::size_t length);
  Drain drainDecoder();
  void sinkDecoded(const std::uint8_t* data, std::size_t length);
  bool receiveBlocked();
  // Goes on after a block ended (transfer thread, outside libcurl's calls).
  void resumeReceiving();
  void onWindowOpened();
  // The final response's hop has ended on the wire.
  void finishFinalHop();
  // A failure found outside libcurl's calls while the hop may be attached.
  void failReceiving();
  void completeSuccess();
  void finish(std::optional<Error> error);
  // Ends a task cancelled before its first hop, with the resume data it was
  // made from, if any, still usable.
  void finishUnstarted();
  std::optional<Bytes> unstartedResumeData() const;
  void fail(URLErrorCode code, std::optional<std::string> detail = std::nullopt);
  URLError errorFor(URLErrorCode code, std::optional<std::string> detail) const;
  // The URL an error of the task names: the hop's, else the task's current one.
  std::optional<URL> errorURL() const;
  // The platform's code for a failed hop whose reply could not be read, when
  // libcurl's code and text say that is what happened.
  std::optional<URLErrorCode> replyFailureCode(int curlResult, std::string_view text) const;
  void recordTransaction();
  void applyPause();
  void maybeCache();
  void deliverCompletion(URLSessionTaskMetrics metrics, std::optional<Error> error);
  // For metrics that more than one prepared completion refers to.
  void deliverCompletion(std::shared_ptr<const URLSessionTaskMetrics> metrics,
                         std::optional<Error> error);
  template <class Metrics>
  void postCompletion(Metrics metrics, std::optional<Error> error);

  // Questions to the delegate (transfer_questions.cpp).
  void askResponse();
  void onResponseAnswer(URLSessionResponseDisposition disposition);
  void handleRedirect();
  void onRedirectAnswer(std::optional<URLRequest> request);
  void handleChallenge();
  void onChallengeAnswer(URLAuthenticationChallenge challenge,
                         URLSessionAuthChallengeDisposition disposition,
                         std::optional<URLCredential> credential);
  void askBodyStream();
  void onBodyStream(std::shared_ptr<InputStream> stream);
  void onStreamData();
  void scheduleData();
  void scheduleUploadProgress(std::int64_t delta, std::int64_t totalSent);
  void scheduleDownloadProgress(std::int64_t written);
  // Runs work(session, delegate or nullptr) on the delegate queue.
  template <class F>
  void post(F&& work);
  // A once-only way back to this transfer on the transfer thread, for the
  // answers of delegate questions.
  std::function<void(std::function<void(Transfer&)>)> answerChannel();

  // Downloads (transfer_download.cpp).
  bool beginDownloadFromResumeData();
  bool prepareDownloadFile();
  bool writeDownload(const char* data, std::size_t length);
  std::optional<Bytes> makeResumeData();
  void finishDownloadFile();
  void discardDownloadFile();

  TransferEngine& engine_;
  std::shared_ptr<URLSessionTask> task_;
  std::shared_ptr<URLSession> session_;
  const bool isDownload_;
  const bool isUpload_;
  // The task was cancelled before it was started (it starts only to
  // complete); otherwise a cancel found at start has a command on its way.
  const bool cancelledBeforeStart_;
  bool awaitingCancel_ = false;  // start() left the task to that command
  bool hasCompletionHandler_ = false;
  bool hasDelegate_ = false;

  std::optional<Hop> hop_;
  std::unique_ptr<HeaderLines> headerLines_;  // the hop's own lines; from the engine
  std::vector<URLSessionTaskTransactionMetrics> transactions_;
  std::chrono::system_clock::time_point taskStartDate_;
  Clock::time_point taskStart_;
  Clock::time_point lastActivity_;
  int redirectCount_ = 0;
  bool finished_ = false;
  bool suspended_ = false;
  bool recvPaused_ = false;
  bool sendPaused_ = false;
  Gate gate_ = Gate::open;
  bool waitingForGate_ = false;     // the hop ended before the response was answered
  bool heldPending_ = false;        // the held body waits for the response answer
  bool attached_ = false;           // the hop's handle is in the multi handle
  bool queued_ = false;             // the hop waits for a connection slot, with no handle yet
  std::string origin_;              // the hop's scheme, host and port
  std::optional<URL> preparedURL_;  // prepareFirstHop(): for this URL,
  std::string preparedOrigin_;      // this origin
  std::int64_t bodyLength_ = 0;     // of the hop's body; -1 when sent chunked
  bool uploadBodyDropped_ = false;
  bool keepPartialFile_ = false;
  std::optional<URLErrorCode> callbackFailure_;
  std::optional<std::string> callbackFailureDetail_;
  std::array<char, 256> errorBuffer_{};

  // Decoding and flow control of the final body.
  std::unique_ptr<ContentDecoder> decoder_;
  Bytes rawPending_;             // taken from libcurl, not yet decoded
  bool decodePending_ = false;   // the decoder stopped before its input ran out
  bool deferredFinish_ = false;  // the hop ended while decoding was stopped
  bool windowPaused_ = false;    // waiting for the receive window
  std::shared_ptr<ReceiveWindow> window_;

  // Body of the current hop.
  BodyKind bodyKind_ = BodyKind::none;
  std::shared_ptr<const Bytes> memoryBody_;
  int bodyFile_ = -1;
  std::shared_ptr<InputStream> bodyStream_;
  std::shared_ptr<StreamPump> pump_;
  std::vector<std::shared_ptr<InputStream>> usedStreams_;

  // Delivery to the delegate queue (each made on first use).
  std::shared_ptr<DataOutbox> dataOutbox_;
  std::shared_ptr<ProgressOutbox> sendProgress_;
  std::shared_ptr<ProgressOutbox> writeProgress_;
  Bytes collected_;  // for completion-handler tasks
  bool anyBodyBytes_ = false;
  // The final body counted against the buffered-body limit, when it is kept
  // whole (a completion handler's, or a delegate's that says so).
  bool limitsBody_ = false;
  std::int64_t bufferedBodyBytes_ = 0;
  // Fails the transfer (through callbackFailure_) when `more` bytes added to
  // `held` would pass the configuration's limit.
  bool overBufferLimit(std::int64_t held, std::size_t more);

  // Authentication.
  std::map<URLProtectionSpace, int> attempts_;
  std::map<std::string, std::pair<URLProtectionSpace, URLCredential>> credentialsByOrigin_;

  // Proxies (transfer_proxy.cpp). A proxy credential answers only the proxy
  // of its protection space, and only for the origin it was given for.
  struct ProxyCredentialUse {
    std::string origin;
    URLProtectionSpace space;
    URLCredential credential;
  };
  // Sets the hop's proxy options; false when the configured proxy cannot be
  // used (the hop has then failed).
  bool applyProxy(void* handle);
  // After a failed hop: true when the failure was the proxy refusing the
  // CONNECT tunnel, which is then answered (a challenge or an error).
  bool handleRefusedTunnel();
  // Whether the hop's response is the forwarding proxy's own challenge.
  bool isProxyChallenge() const;
  // Ends a challenge nobody answered: a forwarded 401/407 becomes the final
  // response; a refused tunnel has no response of the origin and fails.
  void challengeUnanswered(bool proxy);
  void rememberProxyCredential();
  std::optional<ProxyRoute> proxyRoute_;
  std::unique_ptr<ConnectHeadRecorder> connectHead_;
  std::optional<ProxyCredentialUse> proxyCredential_;
  bool proxyCredentialSent_ = false;
  std::map<std::pair<std::string, URLProtectionSpace>, int> proxyAttempts_;

  // Connectivity (transfer_connectivity.cpp).
  // After a failed hop: true when it failed for want of a route, which then
  // waits for connectivity or fails as not connected.
  bool handleNoRoute(int curlResult);
  // While waiting: true when the hop was started again.
  bool retryAfterWaiting(Clock::time_point now);
  std::optional<Clock::time_point> connectivityRetryAt_;
  bool reportedWaiting_ = false;

  // TLS.
  std::optional<URLErrorCode> tlsFailure_;
  std::optional<std::string> tlsFailureDetail_;

  // Downloads.
  std::unique_ptr<DownloadFile> download_;

  friend struct TransferOptions;
  friend struct TrustDecision;
  // While set, post() collects work here instead of queueing it.
  std::vector<std::function<void(URLSession&, URLSessionDelegate*)>>* capture_ = nullptr;
  std::shared_ptr<ResponseGate> responseGate_;
  Bytes early_;  // body that arrived before the response was answered
  static constexpr std::size_t kEarlyLimit = 1 << 20;
  void packageForGate();
  // Answers a GET from the configuration's cache when its policy allows.
  bool serveFromCache(const URLRequest& request);
  bool servedFromCache_ = false;
  int streamRestarts_ = 0;
  void flushEarly();
  // The task's metrics once its last hop has ended, when the completion for
  // either answer to the response question is prepared from them.
  std::shared_ptr<const URLSessionTaskMetrics> finalMetrics_;
  // The task-wide part of the metrics (interval, redirects).
  void fillTaskMetrics(URLSessionTaskMetrics& metrics) const;
  Bytes cacheBody_;
  bool cacheBodyTooLarge_ = false;
};

template <class F>
void Transfer::post(F&& work) {
  if (capture_) {
    capture_->push_back(std::forward<F>(work));
    return;
  }
  engine_.deliver(session_, std::forward<F>(work));
}

}  // namespace platform::detail
