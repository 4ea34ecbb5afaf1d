// Internal: what the session's engines may read and change on a task.
#pragma once

#include <memory>
#include <optional>

#include "platform/urlsession/url_session.h"
#include "platform/urlsession/url_session_task.h"

namespace platform::detail {

class TaskAccess final {
 public:
  static const std::shared_ptr<URLSession>& session(const URLSessionTask& task) {
    return task.session_;
  }
  static URLRequest requestForFirstSend(URLSessionTask& task);
  // The current request's URL, if any (a copy is a reference count).
  static std::optional<URL> currentURL(URLSessionTask& task);
  static void setCurrentRequest(URLSessionTask& task, const URLRequest& request);
  static void setOriginalRequest(URLSessionTask& task, const URLRequest& request);
  static void setResponse(URLSessionTask& task, std::shared_ptr<const URLResponse> response);
  static void setBytesExpectedToSend(URLSessionTask& task, std::int64_t count);
  static void setBytesExpectedToReceive(URLSessionTask& task, std::int64_t count);
  static void addBytesSent(URLSessionTask& task, std::int64_t count);
  static void setBytesSent(URLSessionTask& task, std::int64_t count);
  static void addBytesReceived(URLSessionTask& task, std::int64_t count);
  static void setBytesReceived(URLSessionTask& task, std::int64_t count);
  // On the delegate queue, right before the completion is delivered: stores
  // the error and moves the task to completed (through the hookable setter).
  static void markCompleted(URLSessionTask& task, const std::optional<Error>& error);

  static const URLSessionDataTask::CompletionHandler& completionHandler(
      const URLSessionDataTask& t) {
    return t.completionHandler_;
  }
  static URLSessionUploadTask::BodySource uploadSource(const URLSessionUploadTask& t) {
    return t.source_;
  }
  static const std::shared_ptr<const Bytes>& uploadData(const URLSessionUploadTask& t) {
    return t.data_;
  }
  static const std::optional<URL>& uploadFile(const URLSessionUploadTask& t) { return t.file_; }
  static const std::optional<Bytes>& resumeData(const URLSessionDownloadTask& t) {
    return t.resumeData_;
  }
};

}  // namespace platform::detail
