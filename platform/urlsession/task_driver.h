// Internal: what drives one started task on its session's engine thread
// (an HTTP transfer or a WebSocket connection). Every method runs on that
// engine's thread only.
#pragma once

#include <memory>

#include "platform/urlsession/resume_data_reply.h"
#include "platform/urlsession/url_error_codes.h"

namespace platform::detail {

class TaskDriver {
 public:
  using ResumeDataCompletion = std::shared_ptr<ResumeDataReply>;
  virtual ~TaskDriver() = default;
  virtual void start() = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  // Fails the task with `code`; for downloads, `resumeData` (when given) is
  // answered with the resume data on the delegate queue before the
  // completion. A driver with nothing left to cancel just lets it go.
  virtual void cancel(URLErrorCode code, ResumeDataCompletion resumeData) = 0;
};

}  // namespace platform::detail
