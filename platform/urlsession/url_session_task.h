// The tasks of a URL session: data, upload, download and WebSocket tasks.
//
// A task is created suspended by its session and joins the transfer at its
// first resume(). Its methods are thread-safe and never block: they post a
// command to the session's transfer thread and return; nothing here ever calls
// the delegate inline. resume() and every state change dispatch through the
// hookable methods "resume" and "setState:" of the class registry
// (platform/runtime), so instrumentation can act before the first send (add
// headers through setCurrentRequest) and on each state change, while the old
// state is still readable. Tasks are shared: the session holds a running task
// until its completion has been delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/result.h"
#include "platform/runtime/runtime.h"
#include "platform/urlsession/receive_window.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace platform {

class URLSession;
namespace detail {
class TaskAccess;
class TaskDriver;
struct TaskAccessInternal;
}  // namespace detail

// Raw values are the platform's.
enum class URLSessionTaskState : int { running = 0, suspended = 1, canceling = 2, completed = 3 };

// The platform's value for "not known" in byte counts.
inline constexpr std::int64_t kURLSessionTransferSizeUnknown = -1;

class URLSessionTask : public runtime::Object, public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class Kind { data, upload, download, webSocket };

  ~URLSessionTask() override;

  Kind kind() const { return kind_; }
  std::uint64_t taskIdentifier() const { return identifier_; }
  std::optional<URLRequest> originalRequest() const;
  std::optional<URLRequest> currentRequest() const;
  // Replaces the request before it is first sent; false (and no change) later.
  bool setCurrentRequest(URLRequest request);
  std::shared_ptr<const URLResponse> response() const;
  std::optional<Error> error() const;
  URLSessionTaskState state() const { return state_.load(); }
  std::int64_t countOfBytesSent() const;
  std::int64_t countOfBytesReceived() const;
  std::int64_t countOfBytesExpectedToSend() const;
  std::int64_t countOfBytesExpectedToReceive() const;
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> description);

  // Hookable ("resume"): starts or continues the task. No effect once the
  // task is cancelled or completed.
  void resume();
  // Pauses the transfer; resume() continues it.
  void suspend();
  // Cancels the task; it completes with "cancelled" (-999).
  virtual void cancel();

  // The registry classes: "URLSessionTask" (which defines "resume" and
  // "setState:") and its subclasses per kind.
  static runtime::Class& taskClass();
  static runtime::Class& dataTaskClass();
  static runtime::Class& uploadTaskClass();
  static runtime::Class& downloadTaskClass();
  static runtime::Class& webSocketTaskClass();

  // Hookable ("setState:"); called by the task itself on every change.
  void setState(URLSessionTaskState state);

 protected:
  URLSessionTask(runtime::Class& cls, Kind kind, std::shared_ptr<URLSession> session,
                 std::optional<URLRequest> request);

  std::shared_ptr<URLSession> session() const;
  // Moves a running or suspended task to canceling and sends `command` to its
  // driver; a task that never started completes as cancelled right away
  // (after `ifNeverStarted`).
  void cancelWith(std::function<void(detail::TaskDriver&)> command,
                  std::function<void()> ifNeverStarted);

 private:
  friend class detail::TaskAccess;
  friend struct detail::TaskAccessInternal;
  friend class URLSession;

  void resumeImplementation();
  void setStateImplementation(URLSessionTaskState state);

  const Kind kind_;
  const std::uint64_t identifier_;
  std::shared_ptr<URLSession> session_;
  std::atomic<URLSessionTaskState> state_{URLSessionTaskState::suspended};
  // Serialises resume/suspend/cancel/complete including their hooks; hooks may
  // call back into the task (recursive).
  mutable std::recursive_mutex transitionMutex_;
  bool started_ = false;  // joined the transfer
  bool sent_ = false;     // first byte of the request left
  bool completionQueued_ = false;

  mutable std::mutex fieldsMutex_;
  std::optional<URLRequest> originalRequest_;
  std::optional<URLRequest> currentRequest_;
  std::shared_ptr<const URLResponse> response_;
  std::optional<Error> error_;
  std::int64_t bytesSent_ = 0;
  std::int64_t bytesReceived_ = 0;
  std::int64_t bytesExpectedToSend_ = 0;
  std::int64_t bytesExpectedToReceive_ = kURLSessionTransferSizeUnknown;
  std::optional<std::string> description_;
};

// Answers of the response question.
enum class URLSessionResponseDisposition : int {
  cancel = 0,
  allow = 1,
  becomeDownload = 2,
  becomeStream = 3
};

class URLSessionDataTask : public URLSessionTask {
 public:
  using CompletionHandler = std::function<void(
      std::optional<Bytes>, std::shared_ptr<const URLResponse>, std::optional<Error>)>;

  // How much received data may wait for its consumers before the task stops
  // reading from the network (receive_window.h).
  const std::shared_ptr<ReceiveWindow>& receiveWindow() const { return receiveWindow_; }

  // Set (before the task is resumed) by a delegate that keeps the whole body
  // in memory: the configuration's maximumBufferedBodyLength then applies.
  void setKeepsWholeBody(bool keeps) { keepsWholeBody_.store(keeps, std::memory_order_relaxed); }
  bool keepsWholeBody() const { return keepsWholeBody_.load(std::memory_order_relaxed); }

 protected:
  friend class URLSession;
  friend class detail::TaskAccess;
  using URLSessionTask::URLSessionTask;
  CompletionHandler completionHandler_;
  const std::shared_ptr<ReceiveWindow> receiveWindow_ = std::make_shared<ReceiveWindow>();
  std::atomic<bool> keepsWholeBody_ = false;
};

class URLSessionUploadTask final : public URLSessionDataTask {
 public:
  enum class BodySource { data, file, stream };
  BodySource bodySource() const { return source_; }

 private:
  friend class URLSession;
  friend class detail::TaskAccess;
  URLSessionUploadTask(std::shared_ptr<URLSession> session, URLRequest request, BodySource source);
  BodySource source_;
  std::shared_ptr<const Bytes> data_;  // never null for a data body
  std::optional<URL> file_;
};

class URLSessionDownloadTask final : public URLSessionTask {
 public:
  // Cancels the task and hands over resume data (none when the download
  // cannot be resumed), on the session's delegate queue, before the task's
  // completion. Every call is answered exactly once: one that finds nothing
  // left to cancel (the task completed, or was already being cancelled) gets
  // no data, then possibly after the task's completion.
  void cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completion);

 private:
  friend class URLSession;
  friend class detail::TaskAccess;
  URLSessionDownloadTask(std::shared_ptr<URLSession> session, std::optional<URLRequest> request);
  std::optional<Bytes> resumeData_;  // the task was made from these
};

class URLSessionWebSocketTask;

}  // namespace platform
