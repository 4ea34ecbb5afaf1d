// The policy point of response caching: given the data task and the response
// the session proposes to store, a handler answers with the response to
// store, or none to store nothing. The answer comes exactly once, through the
// completion, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/urlsession/url_cache.h"
#include "platform/urlsession/url_session_task.h"

namespace pneumatic {

class CachedResponseHandler {
 public:
  virtual ~CachedResponseHandler() = default;
  virtual void willCacheResponse(
      const std::shared_ptr<platform::URLSessionDataTask>& task,
      platform::CachedURLResponse response,
      std::function<void(std::optional<platform::CachedURLResponse>)> completion) = 0;
};

}  // namespace pneumatic
