// Internal: what drives one started task on its session's engine thread
// (an HTTP transfer or a WebSocket connection). Every method runs on that
// engine's thread only.
#pragma once

#include <functional>
#include <optional>

#include "platform/urlsession/url_error_codes.h"
#include "platform/urlsession/url_request.h"

namespace platform::detail {

class TaskDriver {
 public:
  using ResumeDataCompletion = std::function<void(std::optional<Bytes>)>;
  virtual ~TaskDriver() = default;
  virtual void start() = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  // Fails the task with `code`; for downloads, `resumeData` (when given)
  // receives the resume data on the delegate queue before the completion.
  virtual void cancel(URLErrorCode code, ResumeDataCompletion resumeData) = 0;
};

}  // namespace platform::detail
