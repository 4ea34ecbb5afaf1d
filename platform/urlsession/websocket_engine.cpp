#include "platform/urlsession/websocket_engine.h"

#include <boost/asio/post.hpp>

#include "platform/dispatch/library_thread.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer_engine.h"
#include "platform/urlsession/websocket_connection.h"

namespace platform::detail {

std::shared_ptr<WebSocketEngine> WebSocketEngine::make(URLSessionConfiguration configuration,
                                                       dispatch::QueuePtr delegateQueue) {
  // The TLS library is set up (and its exit handler ordered) the same way as
  // for HTTP transfers.
  ensureCurlGlobalInit();
  auto engine =
      std::make_shared<WebSocketEngine>(std::move(configuration), std::move(delegateQueue));
  std::weak_ptr<WebSocketEngine> weak = engine;
  registerEngineForExit(engine.get(), [weak] {
    if (auto e = weak.lock()) e->stop();
  });
  engineThreadStarted();
  engine->thread_ = startLibraryThread("url-websocket", [engine]() mutable {
    engine->io_.run();
    engine.reset();
    engineThreadEnded();
  });
  engine->threadId_ = engine->thread_.get_id();
  return engine;
}

WebSocketEngine::WebSocketEngine(URLSessionConfiguration configuration,
                                 dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      callbackQueue_(dispatch::Queue::makeSerial("org.pexamo.urlsession.websocket")),
      work_(boost::asio::make_work_guard(io_)) {}

WebSocketEngine::~WebSocketEngine() {
  if (thread_.joinable()) {
    if (isEngineThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void WebSocketEngine::post(std::function<void()> work) {
  boost::asio::post(io_, std::move(work));
}

void WebSocketEngine::stop() {
  unregisterEngineForExit(this);
  {
    // Only the first stop joins (or detaches) the thread.
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto self = shared_from_this();
  post([self] {
    std::vector<std::shared_ptr<WebSocketConnection>> live;
    for (auto& [task, connection] : self->connections_) live.push_back(connection);
    for (auto& c : live) c->cancel(URLErrorCode::cancelled, nullptr);
    self->work_.reset();
    // Every connection has finished (and told its task) above, and the
    // operations their closed sockets aborted are queued by now. A stream's
    // own timer can outlive its socket and keep the loop waiting for ever, so
    // the loop ends once that queue is drained instead of when nothing is
    // left pending.
    boost::asio::post(self->io_, [self] { self->io_.stop(); });
  });
  trustWaits_.abandon(nullptr);
  if (isEngineThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void WebSocketEngine::start(const std::shared_ptr<URLSessionTask>& task, bool refused) {
  auto ws = std::static_pointer_cast<URLSessionWebSocketTask>(task);
  auto connection = std::make_shared<WebSocketConnection>(*this, ws);
  connections_[task.get()] = connection;
  if (refused || task->state() == URLSessionTaskState::canceling) {
    connection->finishRefused();
  } else {
    connection->start();
  }
}

WebSocketConnection* WebSocketEngine::find(const URLSessionTask* task) const {
  const auto it = connections_.find(task);
  return it == connections_.end() ? nullptr : it->second.get();
}

void WebSocketEngine::remove(const URLSessionTask* task) {
  const auto it = connections_.find(task);
  if (it == connections_.end()) return;
  // Released after the handler that ended it has returned.
  auto keep = std::move(it->second);
  connections_.erase(it);
  post([keep] {});
}

}  // namespace platform::detail
