// Shared pieces of the session tests: real peers, a monitor that records the
// events it sees, waiting with the main queue pumped, and small encodable
// values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/async/event_monitor.h"
#include "net/core/session.h"
#include "platform/coding/json_value.h"
#include "tests/support/fixtures.h"

namespace pneumatic::test {

// Gives the session tests a fixture that builds sessions against a shared httpbin peer, a monitor
// that logs event names, an adapter that can be held, and small values for a JSON round trip. The
// fixture's makeSession attaches its RecordingMonitor; events reach that monitor on its queue, and
// the test thread reads copies taken under a mutex. Waiting pumps the main queue, so handlers sent
// there can run meanwhile. Replies and events travel over different queues, so a test that has its
// reply should call settle before it asserts on events or on their absence.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  return pexamo::test::pumpMainQueueUntil(done, timeout);
}

inline Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline std::string textOf(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline std::string textOf(const SharedBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
// Gives JSON null when there are no bytes, so a missing body can be compared without a check
// first. Bytes that are present but not valid JSON, an empty buffer included, make parse throw.
inline nlohmann::json jsonOf(const std::optional<Bytes>& bytes) {
  return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end()) : nlohmann::json();
}
inline nlohmann::json jsonOf(const SharedBytes& bytes) {
  return bytes ? nlohmann::json::parse(bytes.begin(), bytes.end()) : nlohmann::json();
}

// Texts noted from any thread, read from the test's thread.
class Notes final {
 public:
  void add(std::string note) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(note));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // adding.
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Leaves the locking to get(), at the price of copying the list. Locking mutex_ here as well
  // would deadlock, since std::mutex is not recursive.
  std::size_t size() const { return get().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Records the names of the events it receives, on a serial queue of its own
// (or the one given), with the queue check result of each delivery.
class RecordingMonitor final : public EventMonitor {
 public:
  // The default argument is evaluated at each call, so a monitor made without a queue asks
  // makeSerial for its own. A queue passed in must not be null, since add dereferences it.
  explicit RecordingMonitor(platform::dispatch::QueuePtr queue =
                                platform::dispatch::Queue::makeSerial("test.recordingMonitor"))
      : queue_(std::move(queue)) {}

  // Names the queue for deliveries; add checks each event against it and settle waits on it.
  platform::dispatch::QueuePtr queue() const override { return queue_; }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events of the request-life kind only (names starting with "request").
  std::vector<std::string> requestEvents() const {
    std::vector<std::string> out;
    // events() returns a copy, which the loop keeps alive, so no lock is held while filtering.
    for (const auto& e : events()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "requestDidFinish" gives 0 and is kept, "taskDidComplete" gives npos and is left out.
      if (e.rfind("request", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Looks for the exact name. A misspelt one is simply not found, so a check for absence would
  // pass on it unnoticed.
  bool has(const std::string& name) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  int count(const std::string& name) const {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  // Also true before the first event, as the counter starts at 0, so a test should check that
  // events came too. One delivery off the queue makes it false for good.
  bool allOnOwnQueue() const {
    std::lock_guard lock(mutex_);
    return offQueue_ == 0;
  }
  // Holds the newest uploadable only, and is empty until one is created; one made again for a
  // retry replaces the first.
  std::optional<Uploadable> lastUploadable() const {
    std::lock_guard lock(mutex_);
    return uploadable_;
  }
  // One entry for each completion event, in order of arrival, with nullopt where the task ended
  // without an error. The size therefore counts completions and not failures.
  std::vector<std::optional<PNError>> completionErrors() const {
    std::lock_guard lock(mutex_);
    return completionErrors_;
  }

  // The overrides from here down to add pass on their own name and drop their arguments, save the
  // two that also keep an error or an uploadable. The text must equal the method name, since tests
  // look events up by it.
  void taskDidReceiveChallenge(const SessionRef&, const TaskRef&,
                               const platform::URLAuthenticationChallenge&) override {
    add("taskDidReceiveChallenge");
  }
  void taskDidSendBodyData(const SessionRef&, const TaskRef&, std::int64_t, std::int64_t,
                           std::int64_t) override {
    add("taskDidSendBodyData");
  }
  void taskNeedNewBodyStream(const SessionRef&, const TaskRef&) override {
    add("taskNeedNewBodyStream");
  }
  void taskDidFinishCollectingMetrics(const SessionRef&, const TaskRef&,
                                      const platform::URLSessionTaskMetrics&) override {
    add("taskDidFinishCollectingMetrics");
  }
  void taskDidComplete(const SessionRef&, const TaskRef&,
                       const std::optional<platform::Error>&) override {
    add("taskDidComplete");
  }
  void dataTaskDidReceiveResponse(const SessionRef&, const DataTaskRef&,
                                  const std::shared_ptr<const platform::URLResponse>&) override {
    add("dataTaskDidReceiveResponse");
  }
  void requestDidCreateInitialURLRequest(const std::shared_ptr<Request>&,
                                         const platform::URLRequest&) override {
    add("requestDidCreateInitialURLRequest");
  }
  void requestDidFailToCreateURLRequestWithError(const std::shared_ptr<Request>&,
                                                 const PNError&) override {
    add("requestDidFailToCreateURLRequestWithError");
  }
  void requestDidAdaptInitialRequestToAdaptedRequest(const std::shared_ptr<Request>&,
                                                     const platform::URLRequest&,
                                                     const platform::URLRequest&) override {
    add("requestDidAdaptInitialRequestToAdaptedRequest");
  }
  void requestDidFailToAdaptURLRequestWithError(const std::shared_ptr<Request>&,
                                                const platform::URLRequest&,
                                                const PNError&) override {
    add("requestDidFailToAdaptURLRequestWithError");
  }
  void requestDidCreateURLRequest(const std::shared_ptr<Request>&,
                                  const platform::URLRequest&) override {
    add("requestDidCreateURLRequest");
  }
  void requestDidCreateTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidCreateTask");
  }
  void requestDidGatherMetrics(const std::shared_ptr<Request>&,
                               const platform::URLSessionTaskMetrics&) override {
    add("requestDidGatherMetrics");
  }
  void requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                        const PNError&) override {
    add("requestDidFailTaskEarlyWithError");
  }
  void requestDidCompleteTaskWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                       const std::optional<PNError>& error) override {
    {
      // The inner block ends the lock before add takes the same mutex, which would otherwise
      // deadlock. Storing first also means that a test which sees the event name finds the error
      // already there.
      std::lock_guard lock(mutex_);
      completionErrors_.push_back(error);
    }
    add("requestDidCompleteTaskWithError");
  }
  void requestIsRetrying(const std::shared_ptr<Request>&) override { add("requestIsRetrying"); }
  void requestDidFinish(const std::shared_ptr<Request>&) override { add("requestDidFinish"); }
  void requestDidResume(const std::shared_ptr<Request>&) override { add("requestDidResume"); }
  void requestDidResumeTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidResumeTask");
  }
  void requestDidSuspend(const std::shared_ptr<Request>&) override { add("requestDidSuspend"); }
  void requestDidSuspendTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidSuspendTask");
  }
  void requestDidCancel(const std::shared_ptr<Request>&) override { add("requestDidCancel"); }
  void requestDidCancelTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    add("requestDidCancelTask");
  }
  void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>&,
                                                       const std::optional<platform::URLRequest>&,
                                                       const HTTPResponseRef&, const SharedBytes&,
                                                       const ValidationResult&) override {
    add("requestDidValidateRequestResponseDataWithResult");
  }
  void requestDidParseResponse(const std::shared_ptr<DataRequest>&,
                               const DataResponse<SharedBytes>&) override {
    add("requestDidParseResponse");
  }
  void requestDidParseResponseValue(const std::shared_ptr<DataRequest>&,
                                    const AnyResponse&) override {
    add("requestDidParseResponseValue");
  }
  void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>&,
                                  const Uploadable& uploadable) override {
    {
      // Stored ahead of the name, so that a test waiting for the event can read lastUploadable()
      // at once.
      std::lock_guard lock(mutex_);
      uploadable_ = uploadable;
    }
    add("requestDidCreateUploadable");
  }
  void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>&,
                                                 const PNError&) override {
    add("requestDidFailToCreateUploadableWithError");
  }
  void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>&,
                                    const std::shared_ptr<platform::InputStream>&) override {
    add("requestDidProvideInputStream");
  }

 private:
  void add(std::string name) {
    const bool onQueue = queue_->isCurrent();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(name));
    // An event on the wrong queue is still logged by name; only this counter tells it apart.
    if (!onQueue) ++offQueue_;
  }

  platform::dispatch::QueuePtr queue_;
  // Guards the four members below, and is mutable so that the const readers can lock it. queue_
  // needs no lock, since it is set in the constructor and not assigned again.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int offQueue_ = 0;
  std::optional<Uploadable> uploadable_;
  std::vector<std::optional<PNError>> completionErrors_;
};

// Holds an adaptation until released, so a test can act while it is under way.
class GatedAdapter {
 public:
  std::shared_ptr<Adapter> adapter() {
    // The adapter captures this, so the GatedAdapter has to outlive every request that may still
    // be adapted through it.
    return makeAdapter([this](platform::URLRequest request, const std::shared_ptr<Session>&,
                              AdaptCompletion completion) {
      std::lock_guard lock(mutex_);
      // There is room for one adaptation: a second that arrives before release replaces the first,
      // whose completion is then not called from here.
      pending_ = [request, completion] { completion(platform::success(request)); };
    });
  }
  // Turns true once the adapter has been called and false again on release, so it can serve as a
  // waitFor condition before the test acts.
  bool waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(pending_);
  }
  void release() {
    // The function is moved out under the lock but called after it, because the completion could
    // lead straight to another adaptation that takes the same mutex. With nothing pending, release
    // does nothing.
    std::function<void()> run;
    {
      std::lock_guard lock(mutex_);
      run = std::move(pending_);
      // A moved-from std::function has an unspecified state, so it is emptied by hand; waiting()
      // relies on that.
      pending_ = nullptr;
    }
    if (run) run();
  }

 private:
  std::mutex mutex_;
  std::function<void()> pending_;
};

// A session whose events go to a RecordingMonitor too, against shared peers.
class SessionTest : public ::testing::Test {
 protected:
  // gtest runs this once per suite. A derived fixture with its own SetUpTestSuite hides this one
  // and has to call it, or httpbin_ may still be null when url() reads it.
  static void SetUpTestSuite() { httpbin_ = pexamo::test::HttpbinServer::shared(); }

  // Adds monitor_ after any monitors already in the options. Sessions made in one test share it,
  // so their event counts add up; gtest builds a new fixture for each test, so nothing carries
  // over.
  std::shared_ptr<Session> makeSession(SessionOptions options = {}) {
    options.eventMonitors.push_back(monitor_);
    return Session::make(platform::URLSessionConfiguration::ephemeral(), std::move(options));
  }
  static std::string url(std::string_view path) { return httpbin_->url(path); }

  // Lets everything already sent reach the monitors and the main queue: the
  // root queue, the composite's queue, the recording monitor's queue, and
  // what the main queue holds by then.
  void settle(const Session& session) {
    // The order follows an event's way downstream. Each empty sync returns once the work queued
    // before it is done; waiting on a later queue first could miss events still held by an earlier
    // one.
    session.rootQueue()->sync([] {});
    session.eventMonitor()->queue()->sync([] {});
    monitor_->queue()->sync([] {});
    for (int i = 0; i < 3; ++i) platform::dispatch::mainqueue::drain();
  }

  // An inline static can be defined in the header, and the fixtures derived from this class share
  // the one pointer.
  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  std::shared_ptr<RecordingMonitor> monitor_ = std::make_shared<RecordingMonitor>();
};

// A reply that the app's flow would decode.
struct Credentials {
  std::string user;
  int level = 0;

  // The keys must stay the same as in decode, because the tests send a value through encode and
  // compare what decode makes of the echo.
  void encode(platform::coding::Encoder& encoder) const {
    auto c = encoder.container();
    c.encode(user, "user");
    c.encode(level, "level");
  }
  static Credentials decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    // Braces fill the members in declaration order, so reordering the struct means reordering
    // these reads.
    return Credentials{c.decode<std::string>("user"), c.decode<int>("level")};
  }
  bool operator==(const Credentials&) const = default;
};

// httpbin's echo of a JSON body: {"json": {...}, "headers": {...}, ...}.
struct EchoedPost {
  Credentials json;
  std::map<std::string, std::string> headers;
  std::string url;

  static EchoedPost decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    // "json" goes through Credentials::decode, so this type fits only echoes of a Credentials
    // body. Other keys of the reply are not read.
    return EchoedPost{c.decode<Credentials>("json"),
                      c.decode<std::map<std::string, std::string>>("headers"),
                      c.decode<std::string>("url")};
  }
};

}  // namespace pneumatic::test
