// The order a cancelled request reports its end in, through a real session:
// the request's cancellation and its task's come before the completion that
// the cancel brings, whatever the request kind, the way it is cancelled, and
// whether the delegate queue is busy when the completion reaches it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "net/requests/download_request.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using Events = std::vector<std::string>;
using ErrorNote = std::function<void(std::optional<PNError>)>;

// Holds a queue with a work item that waits until opened: while a delegate
// queue's item waits, that queue keeps its target's turn and runs whatever
// reaches it next before anything queued on the target meanwhile.
class QueueGate {
 public:
  explicit QueueGate(const platform::dispatch::QueuePtr& queue) {
    queue->async([state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->entered; });
  }
  ~QueueGate() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  QueueGate(const QueueGate&) = delete;
  QueueGate& operator=(const QueueGate&) = delete;

 private:
  // Shared with the waiting item, which may wake after the gate has gone.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class CancelOrderTest : public SessionTest {
 protected:
  // The events of a request's end, in the order the monitor got them.
  Events endEvents() const {
    Events out;
    for (const auto& e : monitor_->requestEvents()) {
      if (e == "requestDidCancel" || e == "requestDidCancelTask" ||
          e == "requestDidCompleteTaskWithError" || e == "requestDidFinish") {
        out.push_back(e);
      }
    }
    return out;
  }
};

struct RequestKind {
  const char* name;
  // Starts a request that waits for the server; its response's error goes
  // to the note.
  std::function<std::shared_ptr<Request>(Session&, const std::string&, ErrorNote)> start;
  std::function<void(Request&)> cancel;
};

template <class Response>
std::function<void(const Response&)> notingError(ErrorNote note) {
  return [note = std::move(note)](const Response& r) {
    note(r.error() ? std::optional<PNError>(*r.error()) : std::nullopt);
  };
}

std::shared_ptr<Request> startData(Session& session, const std::string& url, ErrorNote note) {
  return session.request(url)->response(notingError<DataResponse<SharedBytes>>(std::move(note)));
}

std::shared_ptr<Request> startDownload(Session& session, const std::string& url, ErrorNote note) {
  return session.download(url)->response(
      notingError<DownloadResponse<std::optional<platform::URL>>>(std::move(note)));
}

const RequestKind kKinds[] = {
    {"data request, cancel()", startData, [](Request& r) { r.cancel(); }},
    {"download, cancel()", startDownload,
     [](Request& r) { static_cast<DownloadRequest&>(r).cancel(); }},
    {"download, cancelByProducingResumeData", startDownload,
     [](Request& r) {
       static_cast<DownloadRequest&>(r).cancelByProducingResumeData(
           [](const std::optional<Bytes>&) {});
     }},
};

TEST_F(CancelOrderTest, TheCancelIsReportedBeforeTheCompletionItBrings) {
  for (const bool delegateQueueBusy : {false, true}) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) +
                   (delegateQueueBusy ? ", delegate queue busy" : ", delegate queue idle"));
      monitor_ = std::make_shared<RecordingMonitor>();
      const auto session = makeSession();
      std::optional<std::optional<PNError>> error;
      const auto request =
          kind.start(*session, url("/delay/5"), [&](std::optional<PNError> e) { error = e; });
      ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidResumeTask"); }));
      {
        std::optional<QueueGate> gate;
        if (delegateQueueBusy) gate.emplace(session->session()->delegateQueue());
        kind.cancel(*request);
        // Time for the transfer thread to hand the completion over to the
        // delegate queue, where it waits behind the gate.
        if (delegateQueueBusy) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      ASSERT_TRUE(waitFor([&] { return error.has_value() && monitor_->has("requestDidFinish"); }))
          << ::testing::PrintToString(endEvents());
      ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidCancelTask"); }))
          << ::testing::PrintToString(endEvents());
      settle(*session);
      const Events expected{"requestDidCancel", "requestDidCancelTask",
                            "requestDidCompleteTaskWithError", "requestDidFinish"};
      EXPECT_EQ(endEvents(), expected);
      ASSERT_TRUE(*error);
      EXPECT_TRUE((*error)->isExplicitlyCancelledError()) << (*error)->description();
    }
  }
}

}  // namespace
}  // namespace pneumatic::test
