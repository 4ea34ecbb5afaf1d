/*
 * Passes each event on to a fixed set of monitors, each on its own queue. An event goes in through
 * an override or performEvent, and deliver walks a list of monitors on the composite's serial
 * queue and hands the event to post for each one. For a serial target queue, post collects
 * deliveries in a mailbox that a single queued item, drainMailbox, empties in order; other queues
 * get one item per delivery. The mailboxes are shared between the fan-out and the target queues
 * and are guarded by mailMutex_. The monitor lists do not change after construction, so they are
 * read without a lock.
 */
#include "net/async/composite_event_monitor.h"

#include "platform/dispatch/run_if_idle.h"

namespace pneumatic {

// The composite has to be owned by a shared_ptr, because deliver, post and drainMailbox call
// shared_from_this, which throws when there is no such owner. Key is the tag the constructor asks
// for, and make supplies it.
std::shared_ptr<CompositeEventMonitor> CompositeEventMonitor::make(
    std::vector<std::shared_ptr<EventMonitor>> monitors) {
  return std::make_shared<CompositeEventMonitor>(Key{}, std::move(monitors));
}

// Works out once, for each event, which monitors want it, so that sending an event need not ask
// them again. An answer from observes that changes later has no effect. The monitors must not be
// null, and one listed twice receives its events twice.
CompositeEventMonitor::CompositeEventMonitor(Key,
                                             std::vector<std::shared_ptr<EventMonitor>> monitors)
    : queue_(platform::dispatch::Queue::makeSerial("org.pneumatic.compositeEventMonitor")),
      monitors_(std::move(monitors)) {
  // Counting starts at 1, so slot 0 stays empty and an event's number is its index.
  for (std::size_t event = 1; event < observers_.size(); ++event) {
    for (const auto& monitor : monitors_) {
      if (monitor->observes(static_cast<EventMonitorEvent>(event))) {
        // Each list keeps the order of monitors_. Positions in it are its own: if only the first
        // and third of three monitors observe an event, the third sits at index 1 there, and that
        // index is what deliver tests.
        observers_[event].push_back(monitor);
      }
    }
  }
}

// Goes to all of monitors_ and skips the per-event lists, since a caller's function has no event
// number to look up. One recorded function is shared by all deliveries, so it runs once per
// monitor, possibly at the same time on different queues, and must allow for that.
void CompositeEventMonitor::performEvent(std::function<void(EventMonitor&)> event) {
  deliver(monitors_, kAllListen, record(std::move(event)));
}

// The list is captured by reference and the fan-out may run after this call returns, so observers
// must be a member of this composite, never a local or temporary vector. Because queue_ is serial,
// the fan-out of one event ends before the next begins, and monitors on serial queues all see
// events in the same order.
void CompositeEventMonitor::deliver(const std::vector<std::shared_ptr<EventMonitor>>& observers,
                                    Listeners listening, RecordedEvent shared) {
  // The list is the composite's own (immutable), kept alive with it by the
  // work item.
  // The fan-out only queues work, so when our queue is idle it runs at once
  // on the sender's thread: the same deliveries, in the same order, without
  // waking a worker for every event.
  platform::dispatch::asyncOrRunIfIdle(queue_,
                                       [self = shared_from_this(), &observers, listening, shared] {
                                         for (std::size_t i = 0; i < observers.size(); ++i) {
                                           // Bit i stands for position i in this list and not in
                                           // monitors_, so a mask is only meaningful together with
                                           // the list it was made for.
                                           if ((listening & bitOf(i)) == 0) continue;
                                           self->post(observers[i], shared);
                                         }
                                       });
}

// Hands one delivery to the monitor's queue. For serial queues a mailbox exists exactly while a
// drain item is queued, about to be queued or running, and that rule decides whether a new item is
// needed. Example: three events reach an idle queue in quick succession. The first creates the
// mailbox and queues an item, the next two only append, and one item delivers all three.
void CompositeEventMonitor::post(const std::shared_ptr<EventMonitor>& monitor,
                                 const RecordedEvent& event) {
  // Asked afresh for each delivery. A monitor should keep returning the same queue, because
  // deliveries on two queues have no order between them.
  auto queue = monitor->queue();
  if (queue->kind() != platform::dispatch::QueueKind::serial) {
    // A concurrent queue may run events side by side, as it would any items.
    queue->async([self = shared_from_this(), monitor, event] { (*event)(*monitor); });
    return;
  }
  {
    // Needed because this runs in the fan-out while drainMailbox may be changing the same
    // mailboxes on a target queue.
    std::lock_guard lock(mailMutex_);
    for (auto& mailbox : mailboxes_) {
      // Mailboxes are matched by the identity of the queue and not by monitor. Monitors that share
      // a queue share a mailbox, so their deliveries run in the order they were posted.
      if (mailbox.queue == queue.get()) {
        // Its item has not emptied the mailbox yet: it delivers this one
        // too, after those before it.
        mailbox.pending.push_back({monitor.get(), event});
        // No item is queued here. A second one would later look for a mailbox that the first had
        // already erased.
        return;
      }
    }
    // The delivery holds a raw monitor pointer. It stays valid because monitors_ owns the monitor
    // and the drain item holds the composite.
    mailboxes_.push_back({queue.get(), {{monitor.get(), event}}});
  }
  // Queued after the lock is released, so mailMutex_ is not held while calling into the queue.
  // Deliveries appended in between are not lost, since the item takes whatever the mailbox holds
  // when it runs.
  queue->async([self = shared_from_this(), target = queue.get()] { self->drainMailbox(target); });
}

// Runs on the target queue and delivers batches until it finds the mailbox empty. The queue is
// serial and has one drain item at a time, so no other drain touches this mailbox. Events posted
// during a batch are picked up by the next pass without another item.
void CompositeEventMonitor::drainMailbox(platform::dispatch::Queue* queue) {
  std::vector<Delivery> taken;
  for (;;) {
    {
      std::lock_guard lock(mailMutex_);
      // The search has no end check, because only the drain for this queue erases its mailbox, so
      // it must be there. It is repeated on each pass since other queues adding or erasing
      // mailboxes can move the elements.
      auto mailbox = mailboxes_.begin();
      while (mailbox->queue != queue) ++mailbox;
      // taken is empty at this point, so the swap leaves the mailbox empty and takes the whole
      // batch in one step. The deliveries then run without the lock, which matters when a monitor
      // raises another event: that can lead back into post, which needs the same mutex.
      taken.swap(mailbox->pending);
      if (taken.empty()) {
        // Erased under the same lock as the emptiness check. If the lock were released in between,
        // post could append to a mailbox about to vanish and that delivery would be lost.
        mailboxes_.erase(mailbox);
        return;
      }
    }
    // Declared outside the try so that the handler knows which delivery threw.
    std::size_t next = 0;
    try {
      for (; next < taken.size(); ++next) {
        // Moved out of the batch so that the event and what it holds are released right after this
        // delivery, not when the whole batch is done.
        const Delivery delivery = std::move(taken[next]);
        (*delivery.event)(*delivery.monitor);
      }
    } catch (...) {
      // The deliveries after the one that threw stay first in line, on an
      // item of their own, as they would have had before.
      {
        std::lock_guard lock(mailMutex_);
        auto mailbox = mailboxes_.begin();
        while (mailbox->queue != queue) ++mailbox;
        // Example: if the second of four deliveries throws, next is 1, and the third and fourth go
        // back in front of anything posted meanwhile. The one that threw is not retried. If it was
        // the last, the range is empty and the new item just erases the mailbox, unless more has
        // arrived.
        mailbox->pending.insert(mailbox->pending.begin(),
                                std::make_move_iterator(taken.begin() + next + 1),
                                std::make_move_iterator(taken.end()));
      }
      // Must come before the rethrow, which ends this item. The mailbox still exists, so post
      // would go on appending to it without queuing anything, and nothing would ever empty it.
      queue->async([self = shared_from_this(), queue] { self->drainMailbox(queue); });
      throw;
    }
    // Restores the empty vector that the next swap relies on, and keeps its capacity, so the
    // storage passes back and forth between batches.
    taken.clear();
  }
}

// As in the overrides that follow, the enumerator and the member pointer have to name the same
// event. The enumerator says which event this is and the pointer says what to call on a monitor.
// Where two events have the same parameters, a mismatch would still compile.
void CompositeEventMonitor::sessionDidBecomeInvalidWithError(
    const SessionRef& a0, const std::optional<platform::Error>& a1) {
  forward(EventMonitorEvent::sessionDidBecomeInvalidWithError,
          &EventMonitor::sessionDidBecomeInvalidWithError, a0, a1);
}

void CompositeEventMonitor::taskDidReceiveChallenge(
    const SessionRef& a0, const TaskRef& a1, const platform::URLAuthenticationChallenge& a2) {
  forward(EventMonitorEvent::taskDidReceiveChallenge, &EventMonitor::taskDidReceiveChallenge, a0,
          a1, a2);
}

// The three counts share a type, so only their position tells them apart and they must be passed
// on in the order received.
void CompositeEventMonitor::taskDidSendBodyData(const SessionRef& a0, const TaskRef& a1,
                                                std::int64_t a2, std::int64_t a3, std::int64_t a4) {
  forward(EventMonitorEvent::taskDidSendBodyData, &EventMonitor::taskDidSendBodyData, a0, a1, a2,
          a3, a4);
}

void CompositeEventMonitor::taskNeedNewBodyStream(const SessionRef& a0, const TaskRef& a1) {
  forward(EventMonitorEvent::taskNeedNewBodyStream, &EventMonitor::taskNeedNewBodyStream, a0, a1);
}

void CompositeEventMonitor::taskWillPerformHTTPRedirection(const SessionRef& a0, const TaskRef& a1,
                                                           const HTTPResponseRef& a2,
                                                           const platform::URLRequest& a3) {
  forward(EventMonitorEvent::taskWillPerformHTTPRedirection,
          &EventMonitor::taskWillPerformHTTPRedirection, a0, a1, a2, a3);
}

void CompositeEventMonitor::taskDidFinishCollectingMetrics(
    const SessionRef& a0, const TaskRef& a1, const platform::URLSessionTaskMetrics& a2) {
  forward(EventMonitorEvent::taskDidFinishCollectingMetrics,
          &EventMonitor::taskDidFinishCollectingMetrics, a0, a1, a2);
}

void CompositeEventMonitor::taskDidComplete(const SessionRef& a0, const TaskRef& a1,
                                            const std::optional<platform::Error>& a2) {
  forward(EventMonitorEvent::taskDidComplete, &EventMonitor::taskDidComplete, a0, a1, a2);
}

void CompositeEventMonitor::taskIsWaitingForConnectivity(const SessionRef& a0, const TaskRef& a1) {
  forward(EventMonitorEvent::taskIsWaitingForConnectivity,
          &EventMonitor::taskIsWaitingForConnectivity, a0, a1);
}

void CompositeEventMonitor::dataTaskDidReceiveResponse(
    const SessionRef& a0, const DataTaskRef& a1,
    const std::shared_ptr<const platform::URLResponse>& a2) {
  forward(EventMonitorEvent::dataTaskDidReceiveResponse, &EventMonitor::dataTaskDidReceiveResponse,
          a0, a1, a2);
}

void CompositeEventMonitor::dataTaskDidReceiveData(const SessionRef& a0, const DataTaskRef& a1,
                                                   const Bytes& a2) {
  forward(EventMonitorEvent::dataTaskDidReceiveData, &EventMonitor::dataTaskDidReceiveData, a0, a1,
          a2);
}

void CompositeEventMonitor::dataTaskWillCacheResponse(const SessionRef& a0, const DataTaskRef& a1,
                                                      const platform::CachedURLResponse& a2) {
  forward(EventMonitorEvent::dataTaskWillCacheResponse, &EventMonitor::dataTaskWillCacheResponse,
          a0, a1, a2);
}

void CompositeEventMonitor::downloadTaskDidResumeAtOffset(const SessionRef& a0,
                                                          const DownloadTaskRef& a1,
                                                          std::int64_t a2, std::int64_t a3) {
  forward(EventMonitorEvent::downloadTaskDidResumeAtOffset,
          &EventMonitor::downloadTaskDidResumeAtOffset, a0, a1, a2, a3);
}

void CompositeEventMonitor::downloadTaskDidWriteData(const SessionRef& a0,
                                                     const DownloadTaskRef& a1, std::int64_t a2,
                                                     std::int64_t a3, std::int64_t a4) {
  forward(EventMonitorEvent::downloadTaskDidWriteData, &EventMonitor::downloadTaskDidWriteData, a0,
          a1, a2, a3, a4);
}

// Nothing here waits for the monitors, so the sender may already have moved on, and the file with
// it, when they see this URL.
void CompositeEventMonitor::downloadTaskDidFinishDownloadingToURL(const SessionRef& a0,
                                                                  const DownloadTaskRef& a1,
                                                                  const platform::URL& a2) {
  forward(EventMonitorEvent::downloadTaskDidFinishDownloadingToURL,
          &EventMonitor::downloadTaskDidFinishDownloadingToURL, a0, a1, a2);
}

void CompositeEventMonitor::requestDidCreateInitialURLRequest(const std::shared_ptr<Request>& a0,
                                                              const platform::URLRequest& a1) {
  forward(EventMonitorEvent::requestDidCreateInitialURLRequest,
          &EventMonitor::requestDidCreateInitialURLRequest, a0, a1);
}

void CompositeEventMonitor::requestDidFailToCreateURLRequestWithError(
    const std::shared_ptr<Request>& a0, const PNError& a1) {
  forward(EventMonitorEvent::requestDidFailToCreateURLRequestWithError,
          &EventMonitor::requestDidFailToCreateURLRequestWithError, a0, a1);
}

// Two requests of the same type: a1 must stay ahead of a2, or monitors would take the adapted
// request for the initial one without any compiler error.
void CompositeEventMonitor::requestDidAdaptInitialRequestToAdaptedRequest(
    const std::shared_ptr<Request>& a0, const platform::URLRequest& a1,
    const platform::URLRequest& a2) {
  forward(EventMonitorEvent::requestDidAdaptInitialRequestToAdaptedRequest,
          &EventMonitor::requestDidAdaptInitialRequestToAdaptedRequest, a0, a1, a2);
}

void CompositeEventMonitor::requestDidFailToAdaptURLRequestWithError(
    const std::shared_ptr<Request>& a0, const platform::URLRequest& a1, const PNError& a2) {
  forward(EventMonitorEvent::requestDidFailToAdaptURLRequestWithError,
          &EventMonitor::requestDidFailToAdaptURLRequestWithError, a0, a1, a2);
}

void CompositeEventMonitor::requestDidCreateURLRequest(const std::shared_ptr<Request>& a0,
                                                       const platform::URLRequest& a1) {
  forward(EventMonitorEvent::requestDidCreateURLRequest, &EventMonitor::requestDidCreateURLRequest,
          a0, a1);
}

void CompositeEventMonitor::requestDidCreateTask(const std::shared_ptr<Request>& a0,
                                                 const TaskRef& a1) {
  forward(EventMonitorEvent::requestDidCreateTask, &EventMonitor::requestDidCreateTask, a0, a1);
}

void CompositeEventMonitor::requestDidGatherMetrics(const std::shared_ptr<Request>& a0,
                                                    const platform::URLSessionTaskMetrics& a1) {
  forward(EventMonitorEvent::requestDidGatherMetrics, &EventMonitor::requestDidGatherMetrics, a0,
          a1);
}

void CompositeEventMonitor::requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>& a0,
                                                             const TaskRef& a1, const PNError& a2) {
  forward(EventMonitorEvent::requestDidFailTaskEarlyWithError,
          &EventMonitor::requestDidFailTaskEarlyWithError, a0, a1, a2);
}

void CompositeEventMonitor::requestDidCompleteTaskWithError(const std::shared_ptr<Request>& a0,
                                                            const TaskRef& a1,
                                                            const std::optional<PNError>& a2) {
  forward(EventMonitorEvent::requestDidCompleteTaskWithError,
          &EventMonitor::requestDidCompleteTaskWithError, a0, a1, a2);
}

// This event, finish, resume, suspend and cancel all take just the request, so copying one of
// these bodies without changing both names compiles and reports the wrong event.
void CompositeEventMonitor::requestIsRetrying(const std::shared_ptr<Request>& a0) {
  forward(EventMonitorEvent::requestIsRetrying, &EventMonitor::requestIsRetrying, a0);
}

void CompositeEventMonitor::requestDidFinish(const std::shared_ptr<Request>& a0) {
  forward(EventMonitorEvent::requestDidFinish, &EventMonitor::requestDidFinish, a0);
}

void CompositeEventMonitor::requestDidResume(const std::shared_ptr<Request>& a0) {
  forward(EventMonitorEvent::requestDidResume, &EventMonitor::requestDidResume, a0);
}

void CompositeEventMonitor::requestDidResumeTask(const std::shared_ptr<Request>& a0,
                                                 const TaskRef& a1) {
  forward(EventMonitorEvent::requestDidResumeTask, &EventMonitor::requestDidResumeTask, a0, a1);
}

void CompositeEventMonitor::requestDidSuspend(const std::shared_ptr<Request>& a0) {
  forward(EventMonitorEvent::requestDidSuspend, &EventMonitor::requestDidSuspend, a0);
}

void CompositeEventMonitor::requestDidSuspendTask(const std::shared_ptr<Request>& a0,
                                                  const TaskRef& a1) {
  forward(EventMonitorEvent::requestDidSuspendTask, &EventMonitor::requestDidSuspendTask, a0, a1);
}

void CompositeEventMonitor::requestDidCancel(const std::shared_ptr<Request>& a0) {
  forward(EventMonitorEvent::requestDidCancel, &EventMonitor::requestDidCancel, a0);
}

void CompositeEventMonitor::requestDidCancelTask(const std::shared_ptr<Request>& a0,
                                                 const TaskRef& a1) {
  forward(EventMonitorEvent::requestDidCancelTask, &EventMonitor::requestDidCancelTask, a0, a1);
}

void CompositeEventMonitor::requestDidValidateRequestResponseDataWithResult(
    const std::shared_ptr<DataRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const SharedBytes& a3, const ValidationResult& a4) {
  forward(EventMonitorEvent::requestDidValidateRequestResponseDataWithResult,
          &EventMonitor::requestDidValidateRequestResponseDataWithResult, a0, a1, a2, a3, a4);
}

void CompositeEventMonitor::requestDidParseResponse(const std::shared_ptr<DataRequest>& a0,
                                                    const DataResponse<SharedBytes>& a1) {
  forward(EventMonitorEvent::requestDidParseResponse, &EventMonitor::requestDidParseResponse, a0,
          a1);
}

// One of three events that carry an AnyResponse. ClosureEventMonitor has no override for them, so
// a monitor that wants the value needs a type of its own. The plain requestDidParseResponse above
// is a separate event with its own list of observers.
void CompositeEventMonitor::requestDidParseResponseValue(const std::shared_ptr<DataRequest>& a0,
                                                         const AnyResponse& a1) {
  forward(EventMonitorEvent::requestDidParseResponseValue,
          &EventMonitor::requestDidParseResponseValue, a0, a1);
}

void CompositeEventMonitor::requestDidValidateRequestResponseWithResult(
    const std::shared_ptr<DataStreamRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const ValidationResult& a3) {
  forward(EventMonitorEvent::requestDidValidateRequestResponseWithResult,
          &EventMonitor::requestDidValidateRequestResponseWithResult, a0, a1, a2, a3);
}

// The stream counterpart of requestDidParseResponseValue. Streams have no second parse event with
// a typed response, unlike data and download requests.
void CompositeEventMonitor::requestDidParseStream(const std::shared_ptr<DataStreamRequest>& a0,
                                                  const AnyResponse& a1) {
  forward(EventMonitorEvent::requestDidParseStream, &EventMonitor::requestDidParseStream, a0, a1);
}

void CompositeEventMonitor::requestDidCreateUploadable(const std::shared_ptr<UploadRequest>& a0,
                                                       const Uploadable& a1) {
  forward(EventMonitorEvent::requestDidCreateUploadable, &EventMonitor::requestDidCreateUploadable,
          a0, a1);
}

void CompositeEventMonitor::requestDidFailToCreateUploadableWithError(
    const std::shared_ptr<UploadRequest>& a0, const PNError& a1) {
  forward(EventMonitorEvent::requestDidFailToCreateUploadableWithError,
          &EventMonitor::requestDidFailToCreateUploadableWithError, a0, a1);
}

void CompositeEventMonitor::requestDidProvideInputStream(
    const std::shared_ptr<UploadRequest>& a0, const std::shared_ptr<platform::InputStream>& a1) {
  forward(EventMonitorEvent::requestDidProvideInputStream,
          &EventMonitor::requestDidProvideInputStream, a0, a1);
}

// Failure comes through here too, inside the result, so there is no separate event for a download
// that could not be finished.
void CompositeEventMonitor::requestDidFinishDownloadingUsingTaskWithResult(
    const std::shared_ptr<DownloadRequest>& a0, const TaskRef& a1,
    const platform::Result<platform::URL, PNError>& a2) {
  forward(EventMonitorEvent::requestDidFinishDownloadingUsingTaskWithResult,
          &EventMonitor::requestDidFinishDownloadingUsingTaskWithResult, a0, a1, a2);
}

void CompositeEventMonitor::requestDidCreateDestinationURL(
    const std::shared_ptr<DownloadRequest>& a0, const platform::URL& a1) {
  forward(EventMonitorEvent::requestDidCreateDestinationURL,
          &EventMonitor::requestDidCreateDestinationURL, a0, a1);
}

void CompositeEventMonitor::requestDidValidateRequestResponseFileURLWithResult(
    const std::shared_ptr<DownloadRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const std::optional<platform::URL>& a3, const ValidationResult& a4) {
  forward(EventMonitorEvent::requestDidValidateRequestResponseFileURLWithResult,
          &EventMonitor::requestDidValidateRequestResponseFileURLWithResult, a0, a1, a2, a3, a4);
}

void CompositeEventMonitor::requestDidParseDownloadResponse(
    const std::shared_ptr<DownloadRequest>& a0,
    const DownloadResponse<std::optional<platform::URL>>& a1) {
  forward(EventMonitorEvent::requestDidParseDownloadResponse,
          &EventMonitor::requestDidParseDownloadResponse, a0, a1);
}

// Same parameter types as a data request's value event except for the request, which is a
// DownloadRequest. That difference lets the compiler catch a mix-up between the two member
// pointers, but not a wrong enumerator.
void CompositeEventMonitor::requestDidParseDownloadResponseValue(
    const std::shared_ptr<DownloadRequest>& a0, const AnyResponse& a1) {
  forward(EventMonitorEvent::requestDidParseDownloadResponseValue,
          &EventMonitor::requestDidParseDownloadResponseValue, a0, a1);
}

}  // namespace pneumatic
