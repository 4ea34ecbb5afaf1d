// SessionDelegate: receives every callback of a Session's URL session,
// reports it to the session's event monitor first, then hands it to the
// request that owns the task (found through the session) or to the session.
// It decides what the platform asks with a completion: authentication
// challenges (credentials, server trust), redirects, caching, accepting a
// response, an upload's body stream; and it moves a finished download to
// its destination.
//
// It owns no request state. The URL session holds it; it holds its session
// only weakly (stateProvider), and once the session is gone every callback
// still reports to the monitor and answers with the platform's defaults.
// Callbacks arrive one at a time on the URL session's delegate queue, which
// runs on the session's root queue.
#pragma once

#include <memory>

#include "net/core/pn_error.h"
#include "net/core/session_state_provider.h"
#include "platform/foundation/file_manager.h"
#include "platform/urlsession/url_session_delegate.h"

namespace pneumatic {

class EventMonitor;

class SessionDelegate : public platform::URLSessionDelegate {
 public:
  // What deciding a challenge gives: a disposition, a credential, and an
  // error the request fails with.
  struct ChallengeOutcome {
    platform::URLSessionAuthChallengeDisposition disposition;
    std::optional<platform::URLCredential> credential;
    std::optional<PNError> error;
  };

  explicit SessionDelegate(std::shared_ptr<const platform::FileManager> fileManager = nullptr);

  const platform::FileManager& fileManager() const { return *fileManager_; }
  std::shared_ptr<SessionStateProvider> stateProvider() const { return stateProvider_.lock(); }
  // Set by the session before its first task, never changed afterwards.
  void setStateProvider(std::weak_ptr<SessionStateProvider> provider) {
    stateProvider_ = std::move(provider);
  }
  const std::shared_ptr<EventMonitor>& eventMonitor() const { return eventMonitor_; }
  void setEventMonitor(std::shared_ptr<EventMonitor> monitor) {
    eventMonitor_ = std::move(monitor);
  }

  void didBecomeInvalid(platform::URLSession& session,
                        std::optional<platform::Error> error) override;
  void didReceiveChallenge(platform::URLSession& session, platform::URLSessionTask& task,
                           const platform::URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override;
  void didSendBodyData(platform::URLSession& session, platform::URLSessionTask& task,
                       std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void needNewBodyStream(
      platform::URLSession& session, platform::URLSessionTask& task,
      std::function<void(std::shared_ptr<platform::InputStream>)> completion) override;
  void willPerformHTTPRedirection(
      platform::URLSession& session, platform::URLSessionTask& task,
      const platform::HTTPURLResponse& response, platform::URLRequest request,
      std::function<void(std::optional<platform::URLRequest>)> completion) override;
  void taskIsWaitingForConnectivity(platform::URLSession& session,
                                    platform::URLSessionTask& task) override;
  void didFinishCollectingMetrics(platform::URLSession& session, platform::URLSessionTask& task,
                                  const platform::URLSessionTaskMetrics& metrics) override;
  void didCompleteWithError(platform::URLSession& session, platform::URLSessionTask& task,
                            std::optional<platform::Error> error) override;
  void didReceiveResponse(
      platform::URLSession& session, platform::URLSessionDataTask& task,
      std::shared_ptr<const platform::URLResponse> response,
      std::function<void(platform::URLSessionResponseDisposition)> completion) override;
  void didReceiveData(platform::URLSession& session, platform::URLSessionDataTask& task,
                      const platform::Bytes& data) override;
  void willCacheResponse(
      platform::URLSession& session, platform::URLSessionDataTask& task,
      platform::CachedURLResponse proposed,
      std::function<void(std::optional<platform::CachedURLResponse>)> completion) override;
  void didFinishDownloadingTo(platform::URLSession& session, platform::URLSessionDownloadTask& task,
                              const platform::URL& location) override;
  void didWriteData(platform::URLSession& session, platform::URLSessionDownloadTask& task,
                    std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didResumeAtOffset(platform::URLSession& session, platform::URLSessionDownloadTask& task,
                         std::int64_t fileOffset, std::int64_t expectedTotalBytes) override;
  void didOpenWithProtocol(platform::URLSession& session, platform::URLSessionWebSocketTask& task,
                           std::optional<std::string> protocol) override;
  void didCloseWithCode(platform::URLSession& session, platform::URLSessionWebSocketTask& task,
                        int closeCode, std::optional<platform::Bytes> reason) override;

 private:
  std::shared_ptr<Request> requestForTask(const platform::URLSessionTask& task) const;
  ChallengeOutcome handleServerTrustChallenge(
      const platform::URLAuthenticationChallenge& challenge);
  template <class F>
  void report(F&& event) {
    if (eventMonitor_) std::forward<F>(event)(*eventMonitor_);
  }

  const std::shared_ptr<const platform::FileManager> fileManager_;
  std::weak_ptr<SessionStateProvider> stateProvider_;
  std::shared_ptr<EventMonitor> eventMonitor_;
};

}  // namespace pneumatic
