// What a request asks of the session that made it. The session answers; a
// request holds it weakly and skips every step that needs it once it is gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/core/pn_error.h"
#include "net/features/retry_result.h"
#include "platform/urlsession/configuration.h"

namespace pneumatic {

class Request;

class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;

  virtual const platform::URLSessionConfiguration& sessionConfiguration() const = 0;
  // True when adding the first response handler resumes a request.
  virtual bool startImmediately() const = 0;
  // The request has finished and run its finish handlers.
  virtual void cleanup(const std::shared_ptr<Request>& request) = 0;
  // Asks the retriers; the completion runs once, on the request's queue.
  virtual void retryResult(const std::shared_ptr<Request>& request, const PNError& error,
                           std::function<void(RetryResult)> completion) = 0;
  // Sends the request again, after `delay` seconds when given.
  virtual void retryRequest(const std::shared_ptr<Request>& request,
                            std::optional<double> delay) = 0;
};

}  // namespace pneumatic
