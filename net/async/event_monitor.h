// EventMonitor: what a session reports to observers outside the request
// pipeline. Events 1 to 14 mirror the URL session's delegate callbacks, 15 to
// 44 the steps of a request's life. Every event has an empty default and
// returns nothing, so a monitor implements only what it wants and cannot
// steer a request.
//
// A monitor is called on its queue() (the main queue by default), later,
// never inside the sender's call: senders talk to the session's
// CompositeEventMonitor, which forwards each event to every monitor on that
// monitor's queue. Events of serialized values (34, 36, 44) carry the value's
// response type-erased in an AnyResponse; a monitor asks for the type it
// expects.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeindex>

#include "net/core/pn_error.h"
#include "net/core/response.h"
#include "net/core/uploadable.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/result.h"
#include "platform/foundation/stream.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_cache.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {
class URLSession;
}

namespace pneumatic {

class Request;
class DataRequest;
class UploadRequest;
class DataStreamRequest;
class DownloadRequest;

// A response record (or stream result) of any value type.
class AnyResponse final {
 public:
  template <class R>
  explicit AnyResponse(R response) : value_(std::move(response)) {}

  template <class T, class E = PNError>
  const DataResponse<T, E>* dataResponse() const {
    return std::any_cast<DataResponse<T, E>>(&value_);
  }
  template <class T, class E = PNError>
  const DownloadResponse<T, E>* downloadResponse() const {
    return std::any_cast<DownloadResponse<T, E>>(&value_);
  }
  template <class T>
  const platform::Result<T, PNError>* streamResult() const {
    return std::any_cast<platform::Result<T, PNError>>(&value_);
  }
  std::type_index type() const { return value_.type(); }

 private:
  std::any value_;
};

using ValidationResult = platform::Result<void, platform::Error>;

// The 44 events, numbered as the monitors' requirements.
enum class EventMonitorEvent : std::uint8_t {
  sessionDidBecomeInvalidWithError = 1,
  taskDidReceiveChallenge = 2,
  taskDidSendBodyData = 3,
  taskNeedNewBodyStream = 4,
  taskWillPerformHTTPRedirection = 5,
  taskDidFinishCollectingMetrics = 6,
  taskDidComplete = 7,
  taskIsWaitingForConnectivity = 8,
  dataTaskDidReceiveResponse = 9,
  dataTaskDidReceiveData = 10,
  dataTaskWillCacheResponse = 11,
  downloadTaskDidResumeAtOffset = 12,
  downloadTaskDidWriteData = 13,
  downloadTaskDidFinishDownloadingToURL = 14,
  requestDidCreateInitialURLRequest = 15,
  requestDidFailToCreateURLRequestWithError = 16,
  requestDidAdaptInitialRequestToAdaptedRequest = 17,
  requestDidFailToAdaptURLRequestWithError = 18,
  requestDidCreateURLRequest = 19,
  requestDidCreateTask = 20,
  requestDidGatherMetrics = 21,
  requestDidFailTaskEarlyWithError = 22,
  requestDidCompleteTaskWithError = 23,
  requestIsRetrying = 24,
  requestDidFinish = 25,
  requestDidResume = 26,
  requestDidResumeTask = 27,
  requestDidSuspend = 28,
  requestDidSuspendTask = 29,
  requestDidCancel = 30,
  requestDidCancelTask = 31,
  requestDidValidateRequestResponseDataWithResult = 32,
  requestDidParseResponse = 33,
  requestDidParseResponseValue = 34,
  requestDidValidateRequestResponseWithResult = 35,
  requestDidParseStream = 36,
  requestDidCreateUploadable = 37,
  requestDidFailToCreateUploadableWithError = 38,
  requestDidProvideInputStream = 39,
  requestDidFinishDownloadingUsingTaskWithResult = 40,
  requestDidCreateDestinationURL = 41,
  requestDidValidateRequestResponseFileURLWithResult = 42,
  requestDidParseDownloadResponse = 43,
  requestDidParseDownloadResponseValue = 44,
};

class EventMonitor {
 public:
  using SessionRef = std::shared_ptr<platform::URLSession>;
  using TaskRef = std::shared_ptr<platform::URLSessionTask>;
  using DataTaskRef = std::shared_ptr<platform::URLSessionDataTask>;
  using DownloadTaskRef = std::shared_ptr<platform::URLSessionDownloadTask>;
  using HTTPResponseRef = std::shared_ptr<const platform::HTTPURLResponse>;

  virtual ~EventMonitor() = default;

  // 0: where this monitor's events run.
  virtual platform::dispatch::QueuePtr queue() const { return platform::dispatch::Queue::main(); }
  // Whether this monitor does anything on the event. A composite monitor
  // delivers only the events its monitors observe, so a monitor that
  // implements a few events costs nothing on the others. The answer must not
  // change once the monitor is in a session.
  virtual bool observes(EventMonitorEvent) const { return true; }
  // Whether the monitor wants an event it observes at the moment it is
  // raised, asked on the raising thread each time. A monitor whose work on
  // the event would go to nobody (a notification without observers) says
  // no, and the event is then neither recorded nor queued for it.
  virtual bool isListening(EventMonitorEvent) const { return true; }

  // URL-session delegate events.
  virtual void sessionDidBecomeInvalidWithError(const SessionRef&,
                                                const std::optional<platform::Error>&) {}  // 1
  virtual void taskDidReceiveChallenge(const SessionRef&, const TaskRef&,
                                       const platform::URLAuthenticationChallenge&) {}  // 2
  virtual void taskDidSendBodyData(const SessionRef&, const TaskRef&, std::int64_t /*bytesSent*/,
                                   std::int64_t /*totalBytesSent*/,
                                   std::int64_t /*totalBytesExpectedToSend*/) {}  // 3
  virtual void taskNeedNewBodyStream(const SessionRef&, const TaskRef&) {}        // 4
  virtual void taskWillPerformHTTPRedirection(const SessionRef&, const TaskRef&,
                                              const HTTPResponseRef&, const platform::URLRequest&) {
  }  // 5
  virtual void taskDidFinishCollectingMetrics(const SessionRef&, const TaskRef&,
                                              const platform::URLSessionTaskMetrics&) {}  // 6
  virtual void taskDidComplete(const SessionRef&, const TaskRef&,
                               const std::optional<platform::Error>&) {}           // 7
  virtual void taskIsWaitingForConnectivity(const SessionRef&, const TaskRef&) {}  // 8
  virtual void dataTaskDidReceiveResponse(const SessionRef&, const DataTaskRef&,
                                          const std::shared_ptr<const platform::URLResponse>&) {
  }                                                                                            // 9
  virtual void dataTaskDidReceiveData(const SessionRef&, const DataTaskRef&, const Bytes&) {}  // 10
  virtual void dataTaskWillCacheResponse(const SessionRef&, const DataTaskRef&,
                                         const platform::CachedURLResponse&) {}  // 11
  virtual void downloadTaskDidResumeAtOffset(const SessionRef&, const DownloadTaskRef&,
                                             std::int64_t /*fileOffset*/,
                                             std::int64_t /*expectedTotalBytes*/) {}  // 12
  virtual void downloadTaskDidWriteData(const SessionRef&, const DownloadTaskRef&,
                                        std::int64_t /*bytesWritten*/,
                                        std::int64_t /*totalBytesWritten*/,
                                        std::int64_t /*totalBytesExpectedToWrite*/) {}  // 13
  virtual void downloadTaskDidFinishDownloadingToURL(const SessionRef&, const DownloadTaskRef&,
                                                     const platform::URL&) {}  // 14

  // Request events.
  virtual void requestDidCreateInitialURLRequest(const std::shared_ptr<Request>&,
                                                 const platform::URLRequest&) {}  // 15
  virtual void requestDidFailToCreateURLRequestWithError(const std::shared_ptr<Request>&,
                                                         const PNError&) {}  // 16
  virtual void requestDidAdaptInitialRequestToAdaptedRequest(
      const std::shared_ptr<Request>&, const platform::URLRequest& /*initial*/,
      const platform::URLRequest& /*adapted*/) {}  // 17
  virtual void requestDidFailToAdaptURLRequestWithError(const std::shared_ptr<Request>&,
                                                        const platform::URLRequest&,
                                                        const PNError&) {}  // 18
  virtual void requestDidCreateURLRequest(const std::shared_ptr<Request>&,
                                          const platform::URLRequest&) {}                // 19
  virtual void requestDidCreateTask(const std::shared_ptr<Request>&, const TaskRef&) {}  // 20
  virtual void requestDidGatherMetrics(const std::shared_ptr<Request>&,
                                       const platform::URLSessionTaskMetrics&) {}  // 21
  virtual void requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                                const PNError&) {}  // 22
  virtual void requestDidCompleteTaskWithError(const std::shared_ptr<Request>&, const TaskRef&,
                                               const std::optional<PNError>&) {}          // 23
  virtual void requestIsRetrying(const std::shared_ptr<Request>&) {}                      // 24
  virtual void requestDidFinish(const std::shared_ptr<Request>&) {}                       // 25
  virtual void requestDidResume(const std::shared_ptr<Request>&) {}                       // 26
  virtual void requestDidResumeTask(const std::shared_ptr<Request>&, const TaskRef&) {}   // 27
  virtual void requestDidSuspend(const std::shared_ptr<Request>&) {}                      // 28
  virtual void requestDidSuspendTask(const std::shared_ptr<Request>&, const TaskRef&) {}  // 29
  virtual void requestDidCancel(const std::shared_ptr<Request>&) {}                       // 30
  virtual void requestDidCancelTask(const std::shared_ptr<Request>&, const TaskRef&) {}   // 31
  virtual void requestDidValidateRequestResponseDataWithResult(
      const std::shared_ptr<DataRequest>&, const std::optional<platform::URLRequest>&,
      const HTTPResponseRef&, const SharedBytes&, const ValidationResult&) {}  // 32
  virtual void requestDidParseResponse(const std::shared_ptr<DataRequest>&,
                                       const DataResponse<SharedBytes>&) {}  // 33
  // A DataResponse<Value, PNError> for the handler's value type.
  virtual void requestDidParseResponseValue(const std::shared_ptr<DataRequest>&,
                                            const AnyResponse&) {}  // 34
  virtual void requestDidValidateRequestResponseWithResult(
      const std::shared_ptr<DataStreamRequest>&, const std::optional<platform::URLRequest>&,
      const HTTPResponseRef&, const ValidationResult&) {}  // 35
  // A Result<Value, PNError> for the stream's value type.
  virtual void requestDidParseStream(const std::shared_ptr<DataStreamRequest>&,
                                     const AnyResponse&) {}  // 36
  virtual void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>&,
                                          const Uploadable&) {}  // 37
  virtual void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>&,
                                                         const PNError&) {}  // 38
  virtual void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>&,
                                            const std::shared_ptr<platform::InputStream>&) {}  // 39
  virtual void requestDidFinishDownloadingUsingTaskWithResult(
      const std::shared_ptr<DownloadRequest>&, const TaskRef&,
      const platform::Result<platform::URL, PNError>&) {}  // 40
  virtual void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&,
                                              const platform::URL&) {}  // 41
  virtual void requestDidValidateRequestResponseFileURLWithResult(
      const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,
      const HTTPResponseRef&, const std::optional<platform::URL>&, const ValidationResult&) {
  }  // 42
  virtual void requestDidParseDownloadResponse(
      const std::shared_ptr<DownloadRequest>&,
      const DownloadResponse<std::optional<platform::URL>>&) {}  // 43
  // A DownloadResponse<Value, PNError> for the handler's value type.
  virtual void requestDidParseDownloadResponseValue(const std::shared_ptr<DownloadRequest>&,
                                                    const AnyResponse&) {}  // 44
};

}  // namespace pneumatic
