// The values a WebSocket request hands to its callers: its configuration,
// the connection events, the final completion record and the answer to a
// ping. Plain values, copyable between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "net/core/pn_error.h"
#include "platform/foundation/error.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/websocket_task.h"

namespace pneumatic {

// How a WebSocket request opens its socket. Fixed when the request is made.
struct WebSocketRequestConfiguration {
  static constexpr std::int64_t kDefaultMaximumMessageSize = 1048576;

  // Sent as "Sec-WebSocket-Protocol", replacing a header of that name.
  std::optional<std::string> protocol;
  // Set on the socket task; larger incoming messages fail the connection.
  std::int64_t maximumMessageSize = kDefaultMaximumMessageSize;
  // Seconds; when set, pings go out from the connection on, each one
  // interval after the previous pong.
  std::optional<double> pingInterval;

  static WebSocketRequestConfiguration defaultConfiguration() { return {}; }
  static WebSocketRequestConfiguration withProtocol(std::string protocol) {
    return {std::move(protocol), kDefaultMaximumMessageSize, std::nullopt};
  }
  static WebSocketRequestConfiguration withMaximumMessageSize(std::int64_t size) {
    return {std::nullopt, size, std::nullopt};
  }
  static WebSocketRequestConfiguration withPingInterval(double seconds) {
    return {std::nullopt, kDefaultMaximumMessageSize, seconds};
  }
};

namespace websocket {

using Message = platform::URLSessionWebSocketTask::Message;
using CloseCode = platform::URLSessionWebSocketTask::CloseCode;

// The socket opened; the subprotocol the server chose, if any.
struct Connected {
  std::optional<std::string> protocol;
};
// A message arrived (decoded, for the serialized event families).
template <class T>
struct ReceivedMessage {
  T message;
};
// A message arrived that the serializer could not decode.
template <class F>
struct SerializerFailed {
  F error;
};
// The socket closed, by the peer or by this side; an empty reason is none.
struct Disconnected {
  CloseCode closeCode = CloseCode::invalid;
  std::optional<Bytes> reason;
};
// The request finished: the last event of every handler.
struct Completion {
  std::optional<platform::URLRequest> request;
  std::shared_ptr<const platform::HTTPURLResponse> response;
  std::optional<platform::URLSessionTaskMetrics> metrics;
  std::optional<PNError> error;
};

// The failure type of serializers that cannot fail; never made.
struct Never {
  Never() = delete;
};

// What the socket hands to every registered handler, in order.
using IncomingEvent = std::variant<Connected, ReceivedMessage<Message>, Disconnected, Completion>;

// The outcome of one ping.
class PingResponse final {
 public:
  struct Pong {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    // Seconds between sending and the pong, from the monotonic clock.
    double latency = 0;
  };
  enum class Kind { pong, error, unsent };

  static PingResponse pong(Pong value) { return PingResponse(Kind::pong, value, std::nullopt); }
  static PingResponse error(platform::Error error) {
    return PingResponse(Kind::error, std::nullopt, std::move(error));
  }
  // The request was not resumed (or had no socket yet): nothing went out.
  static PingResponse unsent() { return PingResponse(Kind::unsent, std::nullopt, std::nullopt); }

  Kind kind() const { return kind_; }
  const std::optional<Pong>& pongValue() const { return pong_; }
  const std::optional<platform::Error>& errorValue() const { return error_; }

 private:
  PingResponse(Kind kind, std::optional<Pong> pong, std::optional<platform::Error> error)
      : kind_(kind), pong_(pong), error_(std::move(error)) {}

  Kind kind_;
  std::optional<Pong> pong_;
  std::optional<platform::Error> error_;
};

// A short text for a message, for diagnostics: its kind and size only, since
// a message may carry secrets.
std::string describe(const Message& message);

}  // namespace websocket
}  // namespace pneumatic
