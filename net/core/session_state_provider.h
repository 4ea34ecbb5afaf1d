// What the session delegate asks of its session. The session answers; every
// call but the three handler reads runs on the session's root queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/url_session_task.h"

namespace pneumatic {

class Request;
class ServerTrustManager;
class RedirectHandler;
class CachedResponseHandler;

class SessionStateProvider {
 public:
  virtual ~SessionStateProvider() = default;

  virtual std::shared_ptr<ServerTrustManager> serverTrustManager() const = 0;
  virtual std::shared_ptr<RedirectHandler> redirectHandler() const = 0;
  virtual std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const = 0;

  // The request the task belongs to, or none.
  virtual std::shared_ptr<Request> requestForTask(const platform::URLSessionTask& task) = 0;
  virtual void didGatherMetricsForTask(const platform::URLSessionTask& task) = 0;
  // Runs `completion` once both the task's completion and its metrics are in.
  virtual void didCompleteTask(const platform::URLSessionTask& task,
                               std::function<void()> completion) = 0;
  // The request's own credential, else the configuration's default for the space.
  virtual std::optional<platform::URLCredential> credential(
      const platform::URLSessionTask& task, const platform::URLProtectionSpace& space) = 0;
  // Finishes every request that has a task with PNError.sessionInvalidated.
  virtual void cancelRequestsForSessionInvalidation(std::optional<platform::Error> error) = 0;
};

}  // namespace pneumatic
