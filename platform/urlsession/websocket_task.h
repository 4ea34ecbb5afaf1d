// WebSocket tasks (ws and wss). The task's request (its header fields
// included) makes the opening handshake; the 101 response becomes the task's
// response, and the delegate hears didOpenWithProtocol. send, receive and
// sendPing may be called from any thread at any time after creation; their
// completions run on a serial queue of the session's own, never inline. A
// close code and reason are reported to the delegate once; then metrics and
// completion follow: no error after a clean close by the server, "cancelled"
// (-999) after cancel() or a close by this side, "connection lost" (-1005)
// after a drop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/result.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {

class URLSessionWebSocketTask final : public URLSessionTask {
 public:
  // Raw values are the protocol's (and the platform's).
  enum class CloseCode : int {
    invalid = 0,
    normalClosure = 1000,
    goingAway = 1001,
    protocolError = 1002,
    unsupportedData = 1003,
    noStatusReceived = 1005,
    abnormalClosure = 1006,
    invalidFramePayloadData = 1007,
    policyViolation = 1008,
    messageTooBig = 1009,
    mandatoryExtensionMissing = 1010,
    internalServerError = 1011,
    tlsHandshakeFailure = 1015,
  };

  struct Message {
    enum class Kind { data, string };
    Kind kind = Kind::string;
    Bytes data;
    std::string string;
    static Message text(std::string s) { return {Kind::string, {}, std::move(s)}; }
    static Message binary(Bytes b) { return {Kind::data, std::move(b), {}}; }
    bool operator==(const Message&) const = default;
  };

  static constexpr std::int64_t kDefaultMaximumMessageSize = 1024 * 1024;

  void send(Message message, std::function<void(std::optional<Error>)> completion);
  // One message per call, in arrival order.
  void receive(std::function<void(Result<Message, Error>)> completion);
  // The handler runs when the pong arrives, or with an error.
  void sendPing(std::function<void(std::optional<Error>)> pongReceiveHandler);
  // Closes with a code and reason; the task completes with "cancelled".
  void cancel(CloseCode code, std::optional<Bytes> reason);
  void cancel() override;

  std::int64_t maximumMessageSize() const;
  // Takes effect for messages read after the connection opens.
  void setMaximumMessageSize(std::int64_t size);
  CloseCode closeCode() const;
  std::optional<Bytes> closeReason() const;

 private:
  friend class URLSession;
  friend class detail::TaskAccess;
  URLSessionWebSocketTask(std::shared_ptr<URLSession> session, URLRequest request);

  mutable std::mutex webSocketMutex_;
  std::int64_t maximumMessageSize_ = kDefaultMaximumMessageSize;
  CloseCode closeCode_ = CloseCode::invalid;
  std::optional<Bytes> closeReason_;
  std::optional<Error> readFailure_;
  // Messages that arrived before the connection ended and were not yet
  // received: receive() hands them out, in order, before it fails.
  std::deque<Message> unreceived_;

 public:
  // Internal (the session's WebSocket engine).
  void recordClose(CloseCode code, std::optional<Bytes> reason);
  void recordReadFailure(Error error);
  std::optional<Error> readFailure() const;
  void keepUnreceived(std::deque<Message> messages);
  std::optional<Message> takeUnreceived();
};

}  // namespace platform
