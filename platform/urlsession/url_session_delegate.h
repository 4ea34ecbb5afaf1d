// What a URL session asks and tells its delegate. Every call arrives on the
// session's delegate queue, one at a time, never inline from a task method.
// Calls that take a completion expect it exactly once, from any thread, at any
// later time; the transfer waits for it (body bytes are held meanwhile). Each
// default implementation answers as the platform does when a delegate does
// not implement the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/stream.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_cache.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {

class URLSession;
class URLSessionWebSocketTask;

class URLSessionDelegate {
 public:
  using ChallengeCompletion =
      std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;

  virtual ~URLSessionDelegate() = default;

  // The session is invalid; the delegate is released after this call.
  virtual void didBecomeInvalid(URLSession& session, std::optional<Error> error);

  // Server trust (each new TLS connection), HTTP Basic/Digest (401/407) and
  // client certificates.
  virtual void didReceiveChallenge(URLSession& session, URLSessionTask& task,
                                   const URLAuthenticationChallenge& challenge,
                                   ChallengeCompletion completion);
  virtual void didSendBodyData(URLSession& session, URLSessionTask& task, std::int64_t bytesSent,
                               std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);
  // A streamed upload needs its body: before the first send and before any
  // resend. Answer with a fresh stream, or nullptr when none can be given.
  virtual void needNewBodyStream(URLSession& session, URLSessionTask& task,
                                 std::function<void(std::shared_ptr<InputStream>)> completion);
  // `request` is the proposed next hop; answer with it, a changed request, or
  // none to stop and take this response as the final one.
  virtual void willPerformHTTPRedirection(
      URLSession& session, URLSessionTask& task, const HTTPURLResponse& response,
      URLRequest request, std::function<void(std::optional<URLRequest>)> completion);
  // The session waits for connectivity and the task found no route to its
  // host: it waits, trying again, until the resource timeout instead of
  // failing at once. Called at most once per task.
  virtual void taskIsWaitingForConnectivity(URLSession& session, URLSessionTask& task);
  virtual void didFinishCollectingMetrics(URLSession& session, URLSessionTask& task,
                                          const URLSessionTaskMetrics& metrics);
  virtual void didCompleteWithError(URLSession& session, URLSessionTask& task,
                                    std::optional<Error> error);

  // Data and upload tasks.
  virtual void didReceiveResponse(URLSession& session, URLSessionDataTask& task,
                                  std::shared_ptr<const URLResponse> response,
                                  std::function<void(URLSessionResponseDisposition)> completion);
  virtual void didReceiveData(URLSession& session, URLSessionDataTask& task, const Bytes& data);
  virtual void willCacheResponse(URLSession& session, URLSessionDataTask& task,
                                 CachedURLResponse proposed,
                                 std::function<void(std::optional<CachedURLResponse>)> completion);

  // Download tasks. The file at `location` is deleted when this call returns.
  virtual void didFinishDownloadingTo(URLSession& session, URLSessionDownloadTask& task,
                                      const URL& location);
  virtual void didWriteData(URLSession& session, URLSessionDownloadTask& task,
                            std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite);
  virtual void didResumeAtOffset(URLSession& session, URLSessionDownloadTask& task,
                                 std::int64_t fileOffset, std::int64_t expectedTotalBytes);

  // WebSocket tasks.
  virtual void didOpenWithProtocol(URLSession& session, URLSessionWebSocketTask& task,
                                   std::optional<std::string> protocol);
  virtual void didCloseWithCode(URLSession& session, URLSessionWebSocketTask& task, int closeCode,
                                std::optional<Bytes> reason);
};

}  // namespace platform
