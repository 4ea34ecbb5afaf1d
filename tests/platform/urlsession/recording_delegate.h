// A URL-session delegate for the tests: records every call per task, in
// order, and answers the delegate's questions as a test configures it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/urlsession/url_session.h"

namespace platform::testing {

// Everything the delegate heard about one task. The defaults stand for calls that never came, so a
// fresh record reads as no response, no error and no completion.
struct TaskRecord {
  std::vector<std::string> events;  // consecutive repeats of one event recorded once
  Bytes data;
  std::shared_ptr<const URLResponse> response;
  std::optional<URLSessionTaskMetrics> metrics;
  // Counted apart from events, which would hide a metrics or completion call repeated back to
  // back.
  int metricsCount = 0;
  int completionCount = 0;
  std::optional<Error> error;
  URLSessionTaskState stateAtCompletion = URLSessionTaskState::running;
  std::vector<URLAuthenticationChallenge> challenges;
  std::optional<std::string> downloadedFile;  // contents
  unsigned downloadedFileMode = 0;
  // Stays -1 until didResumeAtOffset is called, so a resume at offset 0 can be told from none.
  std::int64_t resumeOffset = -1;
  std::int64_t bytesWritten = 0;
  std::int64_t bytesSent = 0;
  int bodyStreamRequests = 0;
  int waitingForConnectivity = 0;
  std::vector<std::pair<int, std::string>> redirects;  // status, proposed URL
  bool downloadedFileGoneAfterCallback = false;
  std::string downloadedFilePath;

  // Gives 0 both for no error and for an error without a code, so a test for success should look
  // at error itself.
  int errorCode() const { return error && error->code() ? static_cast<int>(*error->code()) : 0; }
  // Gives 0 when there is no response yet or when it is not an HTTP one.
  int status() const {
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
    return http ? http->statusCode() : 0;
  }
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class RecordingDelegate : public URLSessionDelegate {
 public:
  using Disposition = URLSessionAuthChallengeDisposition;
  using ChallengeAnswer = std::pair<Disposition, std::optional<URLCredential>>;

  // These hooks are read without the mutex, so set them before the task that needs them is
  // resumed. An empty hook gives the default answer: allow the response, follow the redirect,
  // handle a challenge by default, supply no body stream.
  std::function<URLSessionResponseDisposition(const URLResponse&)> onResponse;
  std::function<std::optional<URLRequest>(const HTTPURLResponse&, URLRequest)> onRedirect;
  std::function<ChallengeAnswer(const URLAuthenticationChallenge&)> onChallenge;
  std::function<std::shared_ptr<InputStream>(int call)> onBodyStream;
  std::function<void(URLSessionTask&, const Bytes&)> onData;
  std::function<void(URLSessionDownloadTask&, std::int64_t total)> onWrite;
  std::atomic<int> invalidations{0};

  // Returns a copy taken under the lock, so the caller can inspect it while callbacks go on. A
  // task not heard of yet gives a default record and adds none to the map.
  TaskRecord record(const URLSessionTask& task) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(task.taskIdentifier());
    return it == records_.end() ? TaskRecord{} : it->second;
  }

  // Returns false if the timeout passes first. A completion that came before the wait still
  // counts, because the predicate is checked before sleeping.
  bool waitForCompletion(const URLSessionTask& task,
                         std::chrono::steady_clock::duration timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      const auto it = records_.find(task.taskIdentifier());
      return it != records_.end() && it->second.completionCount > 0;
    });
  }
  // The predicate runs with the mutex held: it must use the record it is given, since calling
  // record() from it would deadlock. Unlike record(), the lookup inserts an empty entry for a task
  // not heard of yet.
  template <class Predicate>
  bool waitFor(const URLSessionTask& task, Predicate predicate,
               std::chrono::steady_clock::duration timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return predicate(records_[task.taskIdentifier()]); });
  }
  bool waitForInvalidation(std::chrono::steady_clock::duration timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return invalidations.load() > 0; });
  }

  // Marks each record still without a completion, so a test that compares events after
  // invalidation also checks that completions came first.
  void didBecomeInvalid(URLSession&, std::optional<Error>) override {
    std::lock_guard lock(mutex_);
    ++invalidations;
    for (auto& [id, r] : records_) {
      if (r.completionCount == 0) r.events.push_back("invalid-before-completion");
    }
    changed_.notify_all();
  }

  void didReceiveChallenge(URLSession&, URLSessionTask& task,
                           const URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    update(task, "challenge:" + shortMethod(challenge.protectionSpace().authenticationMethod()),
           [&](TaskRecord& r) { r.challenges.push_back(challenge); });
    // The hook and the completion run after update has released the mutex, so either may lead to
    // further delegate calls or to record().
    if (onChallenge) {
      auto [d, c] = onChallenge(challenge);
      completion(d, c);
    } else {
      completion(Disposition::performDefaultHandling, std::nullopt);
    }
  }
  void didSendBodyData(URLSession&, URLSessionTask& task, std::int64_t, std::int64_t total,
                       std::int64_t) override {
    update(task, "sent", [&](TaskRecord& r) { r.bytesSent = total; });
  }
  void needNewBodyStream(URLSession&, URLSessionTask& task,
                         std::function<void(std::shared_ptr<InputStream>)> completion) override {
    // The hook gets a count from 0: the first request for a stream passes 0, a second one passes
    // 1.
    int call = 0;
    update(task, "bodystream", [&](TaskRecord& r) { call = r.bodyStreamRequests++; });
    completion(onBodyStream ? onBodyStream(call) : nullptr);
  }
  void willPerformHTTPRedirection(
      URLSession&, URLSessionTask& task, const HTTPURLResponse& response, URLRequest request,
      std::function<void(std::optional<URLRequest>)> completion) override {
    update(task, "redirect", [&](TaskRecord& r) {
      r.redirects.emplace_back(response.statusCode(),
                               request.url ? request.url->absoluteString() : "");
    });
    completion(onRedirect ? onRedirect(response, std::move(request))
                          : std::optional(std::move(request)));
  }
  void taskIsWaitingForConnectivity(URLSession&, URLSessionTask& task) override {
    update(task, "waiting", [](TaskRecord& r) { ++r.waitingForConnectivity; });
  }
  void didFinishCollectingMetrics(URLSession&, URLSessionTask& task,
                                  const URLSessionTaskMetrics& metrics) override {
    update(task, "metrics", [&](TaskRecord& r) {
      r.metrics = metrics;
      ++r.metricsCount;
    });
  }
  void didCompleteWithError(URLSession&, URLSessionTask& task,
                            std::optional<Error> error) override {
    update(task, "complete", [&](TaskRecord& r) {
      r.error = error;
      // Sampled inside the callback, so a test sees the state the delegate saw and not a later
      // one.
      r.stateAtCompletion = task.state();
      ++r.completionCount;
    });
  }
  void didReceiveResponse(URLSession&, URLSessionDataTask& task,
                          std::shared_ptr<const URLResponse> response,
                          std::function<void(URLSessionResponseDisposition)> completion) override {
    update(task, "response", [&](TaskRecord& r) { r.response = response; });
    completion(onResponse ? onResponse(*response) : URLSessionResponseDisposition::allow);
  }
  void didReceiveData(URLSession&, URLSessionDataTask& task, const Bytes& data) override {
    // Chunks are joined, and several in a row leave a single data event; compare data, not the
    // events, to check how much arrived.
    update(task, "data",
           [&](TaskRecord& r) { r.data.insert(r.data.end(), data.begin(), data.end()); });
    if (onData) onData(task, data);
  }
  void willCacheResponse(
      URLSession&, URLSessionDataTask& task, CachedURLResponse proposed,
      std::function<void(std::optional<CachedURLResponse>)> completion) override {
    update(task, "cache", [](TaskRecord&) {});
    completion(std::move(proposed));
  }
  void didFinishDownloadingTo(URLSession&, URLSessionDownloadTask& task,
                              const URL& location) override {
    const auto path = location.filePath();
    // The contents and mode are taken during the callback, since the temporary file is only
    // promised to exist until it returns.
    std::ifstream in(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat st {};
    ::stat(path.c_str(), &st);
    update(task, "finished", [&](TaskRecord& r) {
      r.downloadedFile = std::move(contents);
      r.downloadedFileMode = st.st_mode & 0777;
      r.downloadedFilePath = path.string();
      r.response = task.response();
    });
  }
  void didWriteData(URLSession&, URLSessionDownloadTask& task, std::int64_t, std::int64_t total,
                    std::int64_t) override {
    update(task, "write", [&](TaskRecord& r) { r.bytesWritten = total; });
    if (onWrite) onWrite(task, total);
  }
  void didResumeAtOffset(URLSession&, URLSessionDownloadTask& task, std::int64_t offset,
                         std::int64_t) override {
    update(task, "resume:" + std::to_string(offset),
           [&](TaskRecord& r) { r.resumeOffset = offset; });
  }
  void didOpenWithProtocol(URLSession&, URLSessionWebSocketTask& task,
                           std::optional<std::string> protocol) override {
    update(task, "open:" + protocol.value_or(""),
           [&](TaskRecord& r) { r.response = task.response(); });
  }
  void didCloseWithCode(URLSession&, URLSessionWebSocketTask& task, int code,
                        std::optional<Bytes> reason) override {
    // A close with code 1000 and reason bye is recorded as close:1000:bye; without a reason the
    // event ends in the second colon.
    const std::string text = reason ? std::string(reason->begin(), reason->end()) : "";
    update(task, "close:" + std::to_string(code) + ":" + text, [](TaskRecord&) {});
  }

 protected:
  // The one path by which task callbacks reach a record: creates it on first use, adds the event,
  // applies the change and wakes the waiters, all under the mutex. A change must therefore not
  // call record() or update(). The calls data, data, write, data give the events data, write,
  // data.
  void update(const URLSessionTask& task, const std::string& event,
              const std::function<void(TaskRecord&)>& change) {
    std::lock_guard lock(mutex_);
    auto& r = records_[task.taskIdentifier()];
    if (r.events.empty() || r.events.back() != event) r.events.push_back(event);
    change(r);
    changed_.notify_all();
  }

  // Drops the common prefix if the name starts with it: NSURLAuthenticationMethodServerTrust
  // becomes ServerTrust. Other names pass unchanged.
  static std::string shortMethod(const std::string& method) {
    const std::string prefix = "NSURLAuthenticationMethod";
    return method.rfind(prefix, 0) == 0 ? method.substr(prefix.size()) : method;
  }

  // Guards records_ and is what changed_ waits with; mutable so that the const record() can lock
  // it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Keyed by task identifier alone, so two tasks with equal identifiers, say from two sessions on
  // one delegate, would share a record.
  std::map<std::uint64_t, TaskRecord> records_;
};

inline URLRequest request(const std::string& url) {
  return URLRequest(*URL::parse(url));
}

}  // namespace platform::testing
