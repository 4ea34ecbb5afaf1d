/*
 * Gives each delegate call a default, so a delegate overrides only what it needs. Pure
 * notifications do nothing. Calls that carry a completion answer it once before returning, because
 * the transfer waits for that answer; an override that never answers leaves its task waiting.
 */
#include "platform/urlsession/url_session_delegate.h"

namespace platform {

void URLSessionDelegate::didBecomeInvalid(URLSession&, std::optional<Error>) {}

void URLSessionDelegate::didReceiveChallenge(URLSession&, URLSessionTask&,
                                             const URLAuthenticationChallenge&,
                                             ChallengeCompletion completion) {
  // No credential goes with this answer; the decision is left to the session's default handling.
  completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void URLSessionDelegate::didSendBodyData(URLSession&, URLSessionTask&, std::int64_t, std::int64_t,
                                         std::int64_t) {}

// Has no stream to offer, so a delegate used with uploadTaskWithStreamedRequest must override this
// to supply a body.
void URLSessionDelegate::needNewBodyStream(
    URLSession&, URLSessionTask&, std::function<void(std::shared_ptr<InputStream>)> completion) {
  completion(nullptr);
}

void URLSessionDelegate::willPerformHTTPRedirection(
    URLSession&, URLSessionTask&, const HTTPURLResponse&, URLRequest request,
    std::function<void(std::optional<URLRequest>)> completion) {
  // Handing back the proposed request unchanged follows the redirect; answering none would make
  // this response the final one.
  completion(std::move(request));
}

void URLSessionDelegate::taskIsWaitingForConnectivity(URLSession&, URLSessionTask&) {}

void URLSessionDelegate::didFinishCollectingMetrics(URLSession&, URLSessionTask&,
                                                    const URLSessionTaskMetrics&) {}

void URLSessionDelegate::didCompleteWithError(URLSession&, URLSessionTask&, std::optional<Error>) {}

void URLSessionDelegate::didReceiveResponse(
    URLSession&, URLSessionDataTask&, std::shared_ptr<const URLResponse>,
    std::function<void(URLSessionResponseDisposition)> completion) {
  // Lets the body go on; its bytes are held until this answer arrives.
  completion(URLSessionResponseDisposition::allow);
}

void URLSessionDelegate::didReceiveData(URLSession&, URLSessionDataTask&, const Bytes&) {}

void URLSessionDelegate::willCacheResponse(
    URLSession&, URLSessionDataTask&, CachedURLResponse proposed,
    std::function<void(std::optional<CachedURLResponse>)> completion) {
  // Accepts the proposed cache entry unchanged.
  completion(std::move(proposed));
}

// Leaves the file alone, and it is deleted on return. An override that wants to keep the contents
// must move or read the file before it returns.
void URLSessionDelegate::didFinishDownloadingTo(URLSession&, URLSessionDownloadTask&, const URL&) {}

void URLSessionDelegate::didWriteData(URLSession&, URLSessionDownloadTask&, std::int64_t,
                                      std::int64_t, std::int64_t) {}

void URLSessionDelegate::didResumeAtOffset(URLSession&, URLSessionDownloadTask&, std::int64_t,
                                           std::int64_t) {}

void URLSessionDelegate::didOpenWithProtocol(URLSession&, URLSessionWebSocketTask&,
                                             std::optional<std::string>) {}

void URLSessionDelegate::didCloseWithCode(URLSession&, URLSessionWebSocketTask&, int,
                                          std::optional<Bytes>) {}

}  // namespace platform
