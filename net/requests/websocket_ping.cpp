// WebSocketRequest: pings on request and the automatic pings of a configured
// interval.
#include <chrono>

#include "net/requests/websocket_request.h"

namespace pneumatic {

void WebSocketRequest::sendPing(QueuePtr queue, PingHandler handler) {
  std::shared_ptr<SocketTask> socket;
  if (state() == State::resumed) socket = std::dynamic_pointer_cast<SocketTask>(lastTask());
  if (!socket) {
    queue->async([handler = std::move(handler)] { handler(PingResponse::unsent()); });
    return;
  }
  const auto start = std::chrono::system_clock::now();
  const auto startUptime = std::chrono::steady_clock::now();
  socket->sendPing([queue = std::move(queue), handler = std::move(handler), start,
                    startUptime](std::optional<platform::Error> error) {
    if (error) {
      queue->async([handler, error = *error] { handler(PingResponse::error(error)); });
      return;
    }
    // The latency comes from the monotonic clock: the wall clock may jump.
    const auto end = std::chrono::system_clock::now();
    const double latency =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startUptime).count();
    queue->async([handler, pong = PingResponse::Pong{start, end, latency}] {
      handler(PingResponse::pong(pong));
    });
  });
}

void WebSocketRequest::sendPing(PingHandler handler) {
  sendPing(platform::dispatch::Queue::main(), std::move(handler));
}

void WebSocketRequest::startAutomaticPing(SocketMutableState& s) {
  // The only nesting of the two locks: the request's state under the socket's.
  if (s.pingTimerItem) s.pingTimerItem->cancel();
  s.pingTimerItem.reset();
  if (state() != State::resumed || !configuration_.pingInterval) return;
  std::weak_ptr<WebSocketRequest> weak = self();
  s.pingTimerItem = platform::dispatch::WorkItem::make([weak] {
    if (const auto me = weak.lock()) me->pingTimerFired();
  });
  const auto delay =
      std::chrono::duration_cast<platform::dispatch::Clock::duration>(std::chrono::duration<double>(
          *configuration_.pingInterval > 0 ? *configuration_.pingInterval : 0.0));
  underlyingQueue()->asyncAfter(delay, s.pingTimerItem);
}

void WebSocketRequest::pingTimerFired() {
  if (state() != State::resumed) return;
  std::weak_ptr<WebSocketRequest> weak = self();
  // The next ping goes out one interval after this one's pong; an error or
  // an unsent ping ends the automatic pings.
  sendPing(underlyingQueue(), [weak](const PingResponse& response) {
    if (response.kind() != PingResponse::Kind::pong) return;
    if (const auto me = weak.lock()) {
      me->socketMutableState_.write([&](SocketMutableState& s) { me->startAutomaticPing(s); });
    }
  });
}

void WebSocketRequest::cancelAutomaticPing() {
  socketMutableState_.write([](SocketMutableState& s) {
    if (s.pingTimerItem) s.pingTimerItem->cancel();
    s.pingTimerItem.reset();
  });
}

}  // namespace pneumatic
