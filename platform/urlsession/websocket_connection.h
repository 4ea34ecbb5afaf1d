// Internal: one WebSocket task's connection on its session's WebSocket
// thread: resolve, connect, TLS with the server-trust challenge, the opening
// handshake, a read loop that keeps messages for receive(), one outgoing
// queue for messages, pings and the close frame, and the task's end.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "platform/urlsession/metrics.h"
#include "platform/urlsession/task_driver.h"
#include "platform/urlsession/trust_wait.h"
#include "platform/urlsession/url_error.h"
#include "platform/urlsession/websocket_task.h"

namespace platform::detail {

class WebSocketEngine;

// The engine makes each connection with make_shared and holds it in its map. When the engine
// removes it, a posted handler keeps the last map reference for one more turn of the loop, so the
// object outlives the call that ended it.
class WebSocketConnection final : public TaskDriver,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using Message = URLSessionWebSocketTask::Message;
  using SendCompletion = std::function<void(std::optional<Error>)>;
  using ReceiveCompletion = std::function<void(Result<Message, Error>)>;

  WebSocketConnection(WebSocketEngine& engine, std::shared_ptr<URLSessionWebSocketTask> task);
  // Defined out of line because streams_ is a unique_ptr to Streams, which is incomplete here. A
  // destructor defaulted in this header would not compile where Streams is unknown.
  ~WebSocketConnection() override;

  void start() override;
  // Resuming or suspending the task has no effect on a connection.
  void resume() override {}
  void suspend() override {}
  // The engine's stop() calls this for each live connection with a null resumeData, so the
  // completion has to be treated as optional.
  void cancel(URLErrorCode code, ResumeDataCompletion resumeData) override;

  void send(Message message, SendCompletion completion);
  void receive(ReceiveCompletion completion);
  void ping(SendCompletion completion);
  // The code is the raw value of a CloseCode: normalClosure arrives here as 1000.
  void close(int code, std::optional<Bytes> reason);
  // The engine calls this in place of start() when the task was refused or is already canceling,
  // so a connection gets one of the two, not both.
  void finishRefused();

  int verifyCertificate(void* storeContext);
  static HandshakeTrust handshakeContext(void* connection);

  struct Streams;

 private:
  struct Outgoing {
    enum class Kind { message, ping, close } kind;
    Message message;
    SendCompletion completion;
    int closeCode = 0;
    std::string closeReason;
  };

  void connect();
  void handshake();
  void opened();
  void readLoop();
  void writeNext();
  void dropped(URLErrorCode code, std::optional<std::string> detail);
  void closedByPeer();
  void finish(std::optional<Error> error);
  void failPending(const Error& error);
  void deliverToReceiver(ReceiveCompletion completion, Result<Message, Error> result);
  void recordTransaction();
  URLError errorFor(URLErrorCode code, std::optional<std::string> detail) const;

  // A plain reference, so the engine has to outlive its connections. Its thread holds a shared
  // pointer to it until the loop returns.
  WebSocketEngine& engine_;
  std::shared_ptr<URLSessionWebSocketTask> task_;
  std::shared_ptr<URLSession> session_;
  std::unique_ptr<Streams> streams_;
  URLRequest request_;
  bool tls_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool closeSent_ = false;
  bool closeReported_ = false;
  bool writing_ = false;
  bool hasDelegate_ = false;
  std::deque<Outgoing> outgoing_;
  std::deque<Message> received_;
  std::deque<ReceiveCompletion> receivers_;
  std::deque<SendCompletion> pongWaiters_;
  std::optional<URLErrorCode> tlsFailure_;
  std::optional<std::string> tlsFailureDetail_;
  std::chrono::system_clock::time_point taskStartDate_;
  std::chrono::system_clock::time_point connectStart_;
  // Empty means that the moment was not recorded, so a phase that was not reached can be told
  // apart from one with a time.
  std::optional<std::chrono::system_clock::time_point> connectEnd_, secureStart_, secureEnd_,
      requestStart_, responseEnd_;
  std::shared_ptr<const HTTPURLResponse> response_;
  std::vector<URLSessionTaskTransactionMetrics> transactions_;
  std::optional<Error> readFailure_;
};

}  // namespace platform::detail
