// Internal: one session's WebSocket thread. It runs a Boost.Asio io_context
// with every WebSocket connection of the session; connections are touched
// only on that thread. post() and stop() may be called from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/configuration.h"
#include "platform/urlsession/trust_wait.h"

namespace platform {
class URLSessionTask;
class URLSessionWebSocketTask;
}  // namespace platform

namespace platform::detail {

class WebSocketConnection;

class WebSocketEngine final : public std::enable_shared_from_this<WebSocketEngine> {
 public:
  static std::shared_ptr<WebSocketEngine> make(URLSessionConfiguration configuration,
                                               dispatch::QueuePtr delegateQueue);
  WebSocketEngine(URLSessionConfiguration configuration, dispatch::QueuePtr delegateQueue);
  ~WebSocketEngine();

  void post(std::function<void()> work);
  void stop();
  bool isEngineThread() const { return std::this_thread::get_id() == threadId_; }

  // Engine thread only.
  void start(const std::shared_ptr<URLSessionTask>& task, bool refused);
  WebSocketConnection* find(const URLSessionTask* task) const;
  void remove(const URLSessionTask* task);

  boost::asio::io_context& io() { return io_; }
  const URLSessionConfiguration& configuration() const { return configuration_; }
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }
  // Where send, receive and pong completions run.
  const dispatch::QueuePtr& callbackQueue() const { return callbackQueue_; }
  TrustWaits& trustWaits() { return trustWaits_; }

 private:
  const URLSessionConfiguration configuration_;
  const dispatch::QueuePtr delegateQueue_;
  const dispatch::QueuePtr callbackQueue_;
  TrustWaits trustWaits_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex stopMutex_;
  bool stopped_ = false;
  std::map<const URLSessionTask*, std::shared_ptr<WebSocketConnection>> connections_;
};

}  // namespace platform::detail
