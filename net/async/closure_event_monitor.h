// An event monitor made of optional closures, one per event, for callers
// who want a few events without writing a monitor type.
//
// Every closure starts empty; an event whose closure is empty does nothing.
// The closure is read when the event is delivered, so one cleared before
// delivery is not called. Closures carry exactly the event's arguments. There
// are none for the serialized-value events (34, 36, 44). No lock guards the
// closures: set them before handing the monitor to a session, or later only
// from the monitor's queue. Without a queue of its own the monitor gets a new
// serial queue, so its closures never hold up the main queue.
#pragma once

#include <functional>

#include "net/async/event_monitor.h"

namespace pneumatic {

// The composite asks each monitor's observes once, when it is built. This class declares no
// observes of its own, so that answer cannot depend on which closures are set, and a closure
// assigned later needs no new registration. Supporting another event takes a member in Closures,
// an override with the same arguments and a body that calls the closure.
class ClosureEventMonitor : public EventMonitor {
 public:
  // The struct lets a closure and its override share a name, since one class cannot have a data
  // member and a member function of the same name. It has 41 members against the 44 events
  // CompositeEventMonitor overrides. Counting those from 1, the three left out are 34
  // requestDidParseResponseValue, 36 requestDidParseStream and 44
  // requestDidParseDownloadResponseValue.
  struct Closures {
    // The error is optional, so a closure has to test it before reading it.
    std::function<void(const SessionRef&, const std::optional<platform::Error>&)>
        sessionDidBecomeInvalidWithError;
    // The closure returns nothing, so it can watch the challenge but has no way to answer it. The
    // same holds for the body stream, redirection and cache events below: they report a decision
    // and do not take part in it.
    std::function<void(const SessionRef&, const TaskRef&,
                       const platform::URLAuthenticationChallenge&)>
        taskDidReceiveChallenge;
    // The three counts have the same type, so the compiler will not notice a closure that names
    // them in the wrong order. They must stay in the order of the override's parameters.
    std::function<void(const SessionRef&, const TaskRef&, std::int64_t, std::int64_t, std::int64_t)>
        taskDidSendBodyData;
    std::function<void(const SessionRef&, const TaskRef&)> taskNeedNewBodyStream;
    std::function<void(const SessionRef&, const TaskRef&, const HTTPResponseRef&,
                       const platform::URLRequest&)>
        taskWillPerformHTTPRedirection;
    std::function<void(const SessionRef&, const TaskRef&, const platform::URLSessionTaskMetrics&)>
        taskDidFinishCollectingMetrics;
    // This is the session-level end of a task and carries a platform::Error. The request-level
    // counterpart, requestDidCompleteTaskWithError, carries a PNError instead, so a handler
    // written for one does not fit the other.
    std::function<void(const SessionRef&, const TaskRef&, const std::optional<platform::Error>&)>
        taskDidComplete;
    std::function<void(const SessionRef&, const TaskRef&)> taskIsWaitingForConnectivity;
    std::function<void(const SessionRef&, const DataTaskRef&,
                       const std::shared_ptr<const platform::URLResponse>&)>
        dataTaskDidReceiveResponse;
    // On a serial queue, later events wait while this closure runs. Slow work on each chunk
    // therefore delays whatever else is delivered on that queue, including events of other
    // monitors that share it.
    std::function<void(const SessionRef&, const DataTaskRef&, const Bytes&)> dataTaskDidReceiveData;
    std::function<void(const SessionRef&, const DataTaskRef&, const platform::CachedURLResponse&)>
        dataTaskWillCacheResponse;
    // Two counts here, but three in downloadTaskDidWriteData, so one handler cannot serve both.
    std::function<void(const SessionRef&, const DownloadTaskRef&, std::int64_t, std::int64_t)>
        downloadTaskDidResumeAtOffset;
    std::function<void(const SessionRef&, const DownloadTaskRef&, std::int64_t, std::int64_t,
                       std::int64_t)>
        downloadTaskDidWriteData;
    // The closure runs on the monitor's queue and the composite does not make the sender wait for
    // it. A closure must not count on the file still being at this URL when it runs.
    std::function<void(const SessionRef&, const DownloadTaskRef&, const platform::URL&)>
        downloadTaskDidFinishDownloadingToURL;
    std::function<void(const std::shared_ptr<Request>&, const platform::URLRequest&)>
        requestDidCreateInitialURLRequest;
    std::function<void(const std::shared_ptr<Request>&, const PNError&)>
        requestDidFailToCreateURLRequestWithError;
    // Both requests have the same type. As the name says, the initial one comes first and the
    // adapted one second, and swapping them would still compile.
    std::function<void(const std::shared_ptr<Request>&, const platform::URLRequest&,
                       const platform::URLRequest&)>
        requestDidAdaptInitialRequestToAdaptedRequest;
    std::function<void(const std::shared_ptr<Request>&, const platform::URLRequest&,
                       const PNError&)>
        requestDidFailToAdaptURLRequestWithError;
    std::function<void(const std::shared_ptr<Request>&, const platform::URLRequest&)>
        requestDidCreateURLRequest;
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&)> requestDidCreateTask;
    std::function<void(const std::shared_ptr<Request>&, const platform::URLSessionTaskMetrics&)>
        requestDidGatherMetrics;
    // The error is a plain reference here because this event exists only for a failure. In
    // requestDidCompleteTaskWithError it is optional and has to be tested first.
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&, const PNError&)>
        requestDidFailTaskEarlyWithError;
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&,
                       const std::optional<PNError>&)>
        requestDidCompleteTaskWithError;
    // The events that pass only the request have identical closure types, so a closure assigned to
    // the wrong one of them compiles and simply runs at the wrong time.
    std::function<void(const std::shared_ptr<Request>&)> requestIsRetrying;
    std::function<void(const std::shared_ptr<Request>&)> requestDidFinish;
    std::function<void(const std::shared_ptr<Request>&)> requestDidResume;
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&)> requestDidResumeTask;
    std::function<void(const std::shared_ptr<Request>&)> requestDidSuspend;
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&)> requestDidSuspendTask;
    std::function<void(const std::shared_ptr<Request>&)> requestDidCancel;
    std::function<void(const std::shared_ptr<Request>&, const TaskRef&)> requestDidCancelTask;
    // The URL request is optional even though validation has already run, so test it before use.
    // The data, stream and download forms of this event differ in what they pass besides the
    // result: shared bytes, nothing, and an optional file URL.
    std::function<void(const std::shared_ptr<DataRequest>&,
                       const std::optional<platform::URLRequest>&, const HTTPResponseRef&,
                       const SharedBytes&, const ValidationResult&)>
        requestDidValidateRequestResponseDataWithResult;
    std::function<void(const std::shared_ptr<DataRequest>&, const DataResponse<SharedBytes>&)>
        requestDidParseResponse;
    std::function<void(const std::shared_ptr<DataStreamRequest>&,
                       const std::optional<platform::URLRequest>&, const HTTPResponseRef&,
                       const ValidationResult&)>
        requestDidValidateRequestResponseWithResult;
    std::function<void(const std::shared_ptr<UploadRequest>&, const Uploadable&)>
        requestDidCreateUploadable;
    std::function<void(const std::shared_ptr<UploadRequest>&, const PNError&)>
        requestDidFailToCreateUploadableWithError;
    // The pointer leads to the stream object itself and not to a copy of its contents, so a
    // closure that read from it would consume bytes the stream was going to supply.
    std::function<void(const std::shared_ptr<UploadRequest>&,
                       const std::shared_ptr<platform::InputStream>&)>
        requestDidProvideInputStream;
    // Success and failure arrive through this one closure: the result holds either the URL or the
    // PNError, and the closure has to check which before it takes a value out.
    std::function<void(const std::shared_ptr<DownloadRequest>&, const TaskRef&,
                       const platform::Result<platform::URL, PNError>&)>
        requestDidFinishDownloadingUsingTaskWithResult;
    std::function<void(const std::shared_ptr<DownloadRequest>&, const platform::URL&)>
        requestDidCreateDestinationURL;
    std::function<void(const std::shared_ptr<DownloadRequest>&,
                       const std::optional<platform::URLRequest>&, const HTTPResponseRef&,
                       const std::optional<platform::URL>&, const ValidationResult&)>
        requestDidValidateRequestResponseFileURLWithResult;
    // The response is built on an optional URL, so even a successful one can hold no file
    // location.
    std::function<void(const std::shared_ptr<DownloadRequest>&,
                       const DownloadResponse<std::optional<platform::URL>>&)>
        requestDidParseDownloadResponse;
  };

  // A default argument is evaluated again at each call, so two monitors built without a queue get
  // two separate serial queues and do not wait for each other. Passing a shared serial queue
  // instead puts their closures in one common order. The constructor is explicit, so a bare queue
  // pointer never turns into a monitor by accident.
  explicit ClosureEventMonitor(
      platform::dispatch::QueuePtr queue =
          platform::dispatch::Queue::makeSerial("org.pneumatic.eventMonitor.closure"));

  // CompositeEventMonitor::post calls this for each event and dereferences the result, so it must
  // not be null. A serial queue has its events gathered in a mailbox and run one at a time. With
  // any other kind each event is an item of its own, and closures may run side by side, so state
  // they capture needs its own guard.
  platform::dispatch::QueuePtr queue() const override { return queue_; }

  // Public, so callers assign members directly. Assigning a std::function while another thread
  // calls or copies it is a data race, which is why later changes belong on the monitor's queue.
  Closures closures;

  // Each override below has the same name and argument types as its member in Closures. The
  // override keyword makes the compiler reject a signature that drifts from EventMonitor, but
  // nothing ties it to the closure's signature except the call in its body, so change the two
  // together.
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
  // From here on the events are about requests instead of the session and its tasks. The request
  // comes as a shared_ptr, and a closure that stores a copy of it keeps the request alive for as
  // long as the closure itself lives.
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
  void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>&,
                                                   const std::optional<platform::URLRequest>&,
                                                   const HTTPResponseRef&,
                                                   const ValidationResult&) override;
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

 private:
  // The pointer is const and set at construction, so queue() can be read from any thread without a
  // lock. It also keeps the monitor on one queue for life: if the queue could change, events
  // already waiting on the old one would have no fixed order against those on the new one.
  const platform::dispatch::QueuePtr queue_;
};

}  // namespace pneumatic
