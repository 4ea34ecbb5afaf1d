// The policy point of HTTP redirects: given the task, the proposed next
// request and the redirect response, a handler answers with the request to
// follow, or none to stop at the redirect response. The answer comes exactly
// once, through the completion, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session_task.h"

namespace pneumatic {

class RedirectHandler {
 public:
  virtual ~RedirectHandler() = default;
  virtual void willRedirect(
      const std::shared_ptr<platform::URLSessionTask>& task, platform::URLRequest request,
      const std::shared_ptr<const platform::HTTPURLResponse>& response,
      std::function<void(std::optional<platform::URLRequest>)> completion) = 0;
};

}  // namespace pneumatic
