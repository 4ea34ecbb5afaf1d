// What the session and its delegate need of the request kinds that stream,
// download or hold a WebSocket. Those kinds implement these interfaces next
// to their Request base; the pipeline finds them with dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/core/pn_error.h"
#include "net/core/url_convertible.h"
#include "net/requests/download_destination.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session_task.h"

namespace pneumatic {

// A kind whose URL requests come from a convertible (streams, WebSockets).
class ConvertibleRequest {
 public:
  virtual ~ConvertibleRequest() = default;
  virtual const URLRequestConvertible& convertible() const = 0;
};

// A kind that hands the body over as it arrives (data streams).
class StreamingResponseReceiver {
 public:
  virtual ~StreamingResponseReceiver() = default;
  virtual void didReceiveResponse(
      const std::shared_ptr<const platform::HTTPURLResponse>& response,
      std::function<void(platform::URLSessionResponseDisposition)> completion) = 0;
  virtual void didReceiveData(const Bytes& chunk) = 0;
};

// A WebSocket request's connection events.
class WebSocketEventReceiver {
 public:
  virtual ~WebSocketEventReceiver() = default;
  virtual void didConnect(std::optional<std::string> protocol) = 0;
  // A reason that is present but empty arrives as none.
  virtual void didDisconnect(int closeCode, std::optional<Bytes> reason) = 0;
};

// A download request: where its task comes from and where its file goes.
class DownloadTaskReceiver {
 public:
  virtual ~DownloadTaskReceiver() = default;
  // The resume data the download holds: what a cancel asked for, else what
  // its error carries.
  virtual std::optional<Bytes> resumeData() const = 0;
  virtual const URLRequestConvertible* requestConvertible() const = 0;
  virtual DownloadDestinationResult destination(const platform::URL& temporaryURL,
                                                const platform::HTTPURLResponse& response) = 0;
  // Reports the destination to the event monitor.
  virtual void didCreateDestinationURL(const platform::URL& destination) = 0;
  virtual void updateDownloadProgress(std::int64_t bytesWritten,
                                      std::int64_t totalBytesExpectedToWrite) = 0;
  virtual void didFinishDownloading(const std::shared_ptr<platform::URLSessionTask>& task,
                                    platform::Result<platform::URL, PNError> result) = 0;
};

}  // namespace pneumatic
