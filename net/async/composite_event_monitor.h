// The one monitor a session's delegate and requests talk to: it forwards each
// event to every monitor of a fixed list, each on that monitor's own queue.
//
// Sending an event records its arguments and makes one asynchronous hop to
// the composite's serial queue ("org.pneumatic.compositeEventMonitor"); from
// there one delivery per monitor is queued, in list order. So a monitor on a
// serial queue sees events in the order they were sent, and the sender never
// waits for a monitor. The list never changes after creation. Any thread may
// send. Owned by std::shared_ptr (make()); pending deliveries keep it alive.
//
// Deliveries to a serial queue go through a mailbox for that queue: a
// delivery that finds the mailbox's work item still waiting (or running)
// joins it instead of queueing an item of its own, and that item makes every
// delivery that reaches the mailbox before it has emptied it, in the order
// they came. Each event still runs on its monitor's queue, later, in the
// order sent, after the deliveries queued before it; it may only run sooner
// than an item of its own would have.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "net/async/event_monitor.h"

namespace pneumatic {

class CompositeEventMonitor final : public EventMonitor,
                                    public std::enable_shared_from_this<CompositeEventMonitor> {
 public:
  static std::shared_ptr<CompositeEventMonitor> make(
      std::vector<std::shared_ptr<EventMonitor>> monitors);

  platform::dispatch::QueuePtr queue() const override { return queue_; }
  // A composite inside another observes what any of its monitors observes.
  bool observes(EventMonitorEvent event) const override {
    return !observers_[static_cast<std::size_t>(event)].empty();
  }
  // ... and listens while any of those does.
  bool isListening(EventMonitorEvent event) const override {
    return listeners(observers_[static_cast<std::size_t>(event)], event) != 0;
  }
  const std::vector<std::shared_ptr<EventMonitor>>& monitors() const { return monitors_; }

  // Schedules `event` once for every monitor, on the monitor's queue.
  void performEvent(std::function<void(EventMonitor&)> event);

  void sessionDidBecomeInvalidWithError(const SessionRef&,
                                        const std::optional<platform::Error>&) override;
  void taskDidReceiveChallenge(const SessionRef&, const TaskRef&,
                               const platform::URLAuthenticationChallenge&) override;
  void taskDidSendBodyData(const SessionRef&, const TaskRef&, std::int64_t, std::int64_t,
                           std::int64_t) override;
  void taskNeedNewBodyStream(const SessionRef&, const TaskRef&) override;
  void taskWillPerformHTTPRedirection(const SessionRef&, const TaskRef&, const HTTPResponseRef&,
                                      const platform::URLRequest&) override;
  void taskDidFinishCollectingMetrics(const SessionRef&, const TaskRef&,
                                      const platform::URLSessionTaskMetrics&) override;
  void taskDidComplete(const SessionRef&, const TaskRef&,
                       const std::optional<platform::Error>&) override;
  void taskIsWaitingForConnectivity(const SessionRef&, const TaskRef&) override;
  void dataTaskDidReceiveResponse(const SessionRef&, const DataTaskRef&,
                                  const std::shared_ptr<const platform::URLResponse>&) override;
  void dataTaskDidReceiveData(const SessionRef&, const DataTaskRef&, const Bytes&) override;
  void dataTaskWillCacheResponse(const SessionRef&, const DataTaskRef&,
                                 const platform::CachedURLResponse&) override;
  void downloadTaskDidResumeAtOffset(const SessionRef&, const DownloadTaskRef&, std::int64_t,
                                     std::int64_t) override;
  void downloadTaskDidWriteData(const SessionRef&, const DownloadTaskRef&, std::int64_t,
                                std::int64_t, std::int64_t) override;
  void downloadTaskDidFinishDownloadingToURL(const SessionRef&, const DownloadTaskRef&,
                                             const platform::URL&) override;

  void requestDidCreateInitialURLRequest(const std::shared_ptr<Request>&,
                                         const platform::URLRequest&) override;
  void requestDidFailToCreateURLRequestWithError(const std::shared_ptr<Request>&,
                                                 const PNError&) override;
  void requestDidAdaptInitialRequestToAdaptedRequest(const std::shared_ptr<Request>&,
                                                     const platform::URLRequest&,
                                                     const platform::URLRequest&) override;
  void requestDidFailToAdaptURLRequestWithError(const std::shared_ptr<Request>&,
                                                const platform::URLRequest&,
                                                const PNError&) override;
  void requestDidCreateURLRequest(const std::shared_ptr<Request>&,
                                  const platform::URLRequest&) override;
  void requestDidCreateTask(const std::shared_ptr<Request>&, const TaskRef&) override;
  void requestDidGatherMetrics(const std::shared_ptr<Request>&,
                               const platform::URLSessionTaskMetrics&) override;
  void requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                        const PNError&) override;
  void requestDidCompleteTaskWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                       const std::optional<PNError>&) override;
  void requestIsRetrying(const std::shared_ptr<Request>&) override;
  void requestDidFinish(const std::shared_ptr<Request>&) override;
  void requestDidResume(const std::shared_ptr<Request>&) override;
  void requestDidResumeTask(const std::shared_ptr<Request>&, const TaskRef&) override;
  void requestDidSuspend(const std::shared_ptr<Request>&) override;
  void requestDidSuspendTask(const std::shared_ptr<Request>&, const TaskRef&) override;
  void requestDidCancel(const std::shared_ptr<Request>&) override;
  void requestDidCancelTask(const std::shared_ptr<Request>&, const TaskRef&) override;
  void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>&,
                                                       const std::optional<platform::URLRequest>&,
                                                       const HTTPResponseRef&, const SharedBytes&,
                                                       const ValidationResult&) override;
  void requestDidParseResponse(const std::shared_ptr<DataRequest>&,
                               const DataResponse<SharedBytes>&) override;
  void requestDidParseResponseValue(const std::shared_ptr<DataRequest>&,
                                    const AnyResponse&) override;
  void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>&,
                                                   const std::optional<platform::URLRequest>&,
                                                   const HTTPResponseRef&,
                                                   const ValidationResult&) override;
  void requestDidParseStream(const std::shared_ptr<DataStreamRequest>&,
                             const AnyResponse&) override;
  void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>&,
                                  const Uploadable&) override;
  void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>&,
                                                 const PNError&) override;
  void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>&,
                                    const std::shared_ptr<platform::InputStream>&) override;
  void requestDidFinishDownloadingUsingTaskWithResult(
      const std::shared_ptr<DownloadRequest>&, const TaskRef&,
      const platform::Result<platform::URL, PNError>&) override;
  void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&,
                                      const platform::URL&) override;
  void requestDidValidateRequestResponseFileURLWithResult(
      const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,
      const HTTPResponseRef&, const std::optional<platform::URL>&,
      const ValidationResult&) override;
  void requestDidParseDownloadResponse(
      const std::shared_ptr<DownloadRequest>&,
      const DownloadResponse<std::optional<platform::URL>>&) override;
  void requestDidParseDownloadResponseValue(const std::shared_ptr<DownloadRequest>&,
                                            const AnyResponse&) override;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  CompositeEventMonitor(Key, std::vector<std::shared_ptr<EventMonitor>> monitors);

 private:
  // Records copies of the arguments and calls `method` with them on each
  // monitor that observes the event; nothing at all when none does.
  template <class... Params, class... Args>
  void forward(EventMonitorEvent event, void (EventMonitor::*method)(Params...),
               const Args&... args) {
    const auto& observers = observers_[static_cast<std::size_t>(event)];
    const Listeners listening = listeners(observers, event);
    if (listening == 0) return;
    deliver(observers, listening,
            record([method, arguments = std::make_tuple(args...)](EventMonitor& monitor) {
              std::apply([&](const auto&... values) { (monitor.*method)(values...); }, arguments);
            }));
  }

  // Which of `observers` listen to `event` now: one bit each by position,
  // the last bit standing for every observer from that position on (set
  // when any of them listens).
  using Listeners = std::uint64_t;
  static constexpr std::size_t kLastBit = 63;
  static constexpr Listeners kAllListen = ~Listeners{0};
  static Listeners bitOf(std::size_t position) {
    return Listeners{1} << std::min(position, kLastBit);
  }
  static Listeners listeners(const std::vector<std::shared_ptr<EventMonitor>>& observers,
                             EventMonitorEvent event) {
    Listeners listening = 0;
    for (std::size_t i = 0; i < observers.size(); ++i) {
      if (observers[i]->isListening(event)) listening |= bitOf(i);
    }
    return listening;
  }

  // One event with its arguments, shared by all of its deliveries.
  class Recorded {
   public:
    virtual ~Recorded() = default;
    virtual void operator()(EventMonitor& monitor) const = 0;
  };
  template <class F>
  class RecordedCall final : public Recorded {
   public:
    explicit RecordedCall(F call) : call_(std::move(call)) {}
    void operator()(EventMonitor& monitor) const override { call_(monitor); }

   private:
    F call_;
  };
  using RecordedEvent = std::shared_ptr<const Recorded>;
  // In one allocation.
  template <class F>
  static RecordedEvent record(F call) {
    return std::make_shared<const RecordedCall<F>>(std::move(call));
  }
  // A delivery waiting in a mailbox: the event for one monitor of the list.
  struct Delivery {
    EventMonitor* monitor;
    RecordedEvent event;
  };
  // The deliveries bound for one serial queue whose work item has not yet
  // emptied them.
  struct Mailbox {
    platform::dispatch::Queue* queue;
    std::vector<Delivery> pending;
  };

  void deliver(const std::vector<std::shared_ptr<EventMonitor>>& observers, Listeners listening,
               RecordedEvent event);
  // On the composite's queue: hands one delivery to the monitor's queue.
  void post(const std::shared_ptr<EventMonitor>& monitor, const RecordedEvent& event);
  // The work item of the mailbox of `queue`, on that queue.
  void drainMailbox(platform::dispatch::Queue* queue);

  const platform::dispatch::QueuePtr queue_;
  const std::vector<std::shared_ptr<EventMonitor>> monitors_;
  // Per event (by number), the monitors that observe it, in list order.
  std::array<std::vector<std::shared_ptr<EventMonitor>>, 45> observers_;
  std::mutex mailMutex_;
  // Guarded by mailMutex_: one mailbox per serial queue that has a work item
  // of ours waiting or running (that item keeps the queue alive).
  std::vector<Mailbox> mailboxes_;
};

}  // namespace pneumatic
