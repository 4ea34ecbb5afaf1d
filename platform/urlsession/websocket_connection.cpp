/*
 * Drives one WebSocket task over Boost.Beast, from name lookup to the completion report. Control
 * passes through start(), connect(), handshake() and opened(); from there readLoop() and
 * writeNext() each keep at most one operation going. No lock guards the state here, so the methods
 * count on running on the engine's thread; completions go to the callback queue and delegate calls
 * to the delegate queue. Every ending goes through finish(), which sets finished_. Handlers may
 * still run after that, so they hold a shared pointer to the connection and test the flag.
 */
#include "platform/urlsession/websocket_connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/crypto/openssl_exit.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/trust_wait.h"
#include "platform/urlsession/websocket_engine.h"

namespace platform::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Holds what the asynchronous operations point into, so it must live until their handlers have
// run; the handlers ensure this by holding the connection. At most one of plain and secure is set,
// by start(), and neither is set before that.
struct WebSocketConnection::Streams {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  tcp::resolver resolver;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer buffer;
  websocket::response_type response;
  std::optional<Outgoing> current;

  explicit Streams(asio::io_context& io) : resolver(io) {}
  // Calls f with whichever stream is set, so f must compile for both types. With no stream it does
  // nothing, which lets finish() run for a task that never got as far as making one.
  template <class F>
  void with(F&& f) {
    if (plain) {
      f(*plain);
    } else if (secure) {
      f(*secure);
    }
  }
};

namespace {

// OpenSSL takes a plain function, so the connection travels as the user pointer that start()
// registers with this callback.
int verifyTrampoline(X509_STORE_CTX* store, void* user) {
  return static_cast<WebSocketConnection*>(user)->verifyCertificate(store);
}

Error notConnected() {
  return Error::posix(ENOTCONN, "Socket is not connected");
}

// The configuration's limit applies, or 60 seconds if it is not positive, and the request can only
// shorten it. With 30 configured, a request asking for 10 gives 10, while one asking for 90 or 0
// gives 30. The result is always above zero.
double idleSeconds(const URLRequest& request, const URLSessionConfiguration& configuration) {
  double idle =
      configuration.timeoutIntervalForRequest > 0 ? configuration.timeoutIntervalForRequest : 60.0;
  if (request.timeoutInterval > 0 && request.timeoutInterval < idle) idle = request.timeoutInterval;
  return idle;
}

// asio opens a socket without close-on-exec; a program the host runs during
// the connection would inherit it. Each attempt gets one opened here instead.
bool openCloseOnExec(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
  error_code ignored;
  // An earlier attempt may have left its socket open, and assign() fails on a socket that is
  // already open.
  socket.close(ignored);
  const int fd = ::socket(endpoint.protocol().family(), endpoint.protocol().type() | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  socket.assign(endpoint.protocol(), fd, ec);
  // Until assign() succeeds the descriptor has no owner and must be closed here; afterwards the
  // socket closes it.
  if (ec) ::close(fd);
  return !ec;
}

// The endpoints in turn until one connects, as asio's range connect does.
// `layer` lives as long as `done` holds the connection.
template <class Layer, class Done>
void connectInTurn(Layer& layer, std::shared_ptr<const std::vector<tcp::endpoint>> endpoints,
                   std::size_t next, error_code last, Done done) {
  // An endpoint whose socket cannot even be opened, for example for an address family the host
  // lacks, is skipped, and its error is kept in case no other endpoint is left.
  for (; next < endpoints->size(); ++next) {
    if (openCloseOnExec(layer.socket(), (*endpoints)[next], last)) break;
  }
  if (next == endpoints->size()) {
    return done(last ? last : error_code(asio::error::not_found));
  }
  // The reference is taken before the pointer moves into the handler. It stays valid because the
  // handler then owns the vector.
  const tcp::endpoint& endpoint = (*endpoints)[next];
  layer.async_connect(endpoint, [&layer, endpoints = std::move(endpoints), next,
                                 done = std::move(done)](error_code ec) mutable {
    // A timeout ends the whole series because all attempts share the one deadline set in
    // connect(), and an aborted attempt means the socket was closed on purpose. Other errors move
    // on to the next endpoint.
    if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      return done(ec);
    }
    connectInTurn(layer, std::move(endpoints), next + 1, ec, std::move(done));
  });
}

// Names, compared without regard to case, that a request may not set because the handshake writes
// them itself or, like Content-Length, has no use for them. Sec-WebSocket-Protocol is not among
// them, so a request can offer subprotocols through it.
bool isHandshakeField(const std::string& name) {
  for (const char* reserved :
       {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
        "Sec-WebSocket-Extensions", "Content-Length"}) {
    if (equalsIgnoringCase(name, reserved)) return true;
  }
  return false;
}

}  // namespace

WebSocketConnection::WebSocketConnection(WebSocketEngine& engine,
                                         std::shared_ptr<URLSessionWebSocketTask> task)
    : engine_(engine),
      task_(std::move(task)),
      session_(TaskAccess::session(*task_)),
      streams_(std::make_unique<Streams>(engine.io())) {
  // Read once here; handshakeContext() uses this stored answer for the life of the connection.
  hasDelegate_ = session_->delegate() != nullptr;
  taskStartDate_ = std::chrono::system_clock::now();
}

WebSocketConnection::~WebSocketConnection() = default;

URLError WebSocketConnection::errorFor(URLErrorCode code, std::optional<std::string> detail) const {
  return URLError(code, request_.url, std::move(detail));
}

// Ends the task without touching the network. The request is stored first because errorFor() takes
// the URL from it. No stream exists and requestStart_ is unset, so finish() has no socket to close
// and records no transaction.
void WebSocketConnection::finishRefused() {
  request_ = task_->currentRequest().value_or(URLRequest());
  finish(errorFor(URLErrorCode::cancelled, std::nullopt));
}

// Checks the request before any stream is made, so a bad one ends through dropped() with no
// network traffic. The later steps rely on these checks when they dereference the URL without
// testing it. The schemes http and https are accepted as equals of ws and wss.
void WebSocketConnection::start() {
  request_ = TaskAccess::requestForFirstSend(*task_);
  if (!request_.url || !request_.url->isAbsolute() || !request_.url->host()) {
    return dropped(URLErrorCode::badURL, "no absolute URL");
  }
  const std::string scheme = request_.url->scheme();
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return dropped(URLErrorCode::unsupportedURL, std::nullopt);
  }
  if (auto reason = request_.invalidityReason()) return dropped(URLErrorCode::badURL, *reason);
  tls_ = scheme == "wss" || scheme == "https";
  if (tls_) {
    // Our verification runs instead of OpenSSL's default one, and its verdict
    // is enforced by the handshake.
    SSL_CTX_set_verify(streams_->ssl.native_handle(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(streams_->ssl.native_handle(), verifyTrampoline, this);
    installClientCertificateCallback(streams_->ssl.native_handle(), this,
                                     &WebSocketConnection::handshakeContext);
    // A new TLS stream takes over settings such as the verify mode from its context, so the
    // context must be fully set up before this line.
    streams_->secure.emplace(engine_.io(), streams_->ssl);
  } else {
    streams_->plain.emplace(engine_.io());
  }
  connect();
}

// Resolves the host, connects, and for TLS performs that handshake, each step started from the
// handler of the one before. Each handler tests finished_ first, since a cancel may have ended the
// task while the step was pending.
void WebSocketConnection::connect() {
  auto self = shared_from_this();
  const auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(idleSeconds(request_, engine_.configuration())));
  connectStart_ = std::chrono::system_clock::now();
  streams_->resolver.async_resolve(
      request_.url->host().value_or(""), std::to_string(request_.url->effectivePort()),
      [self, idle](error_code ec, tcp::resolver::results_type results) {
        if (self->finished_) return;
        if (ec) return self->dropped(URLErrorCode::cannotFindHost, ec.message());
        self->streams_->with([&](auto& ws) {
          auto& layer = beast::get_lowest_layer(ws);
          // The limit starts only after the name lookup. It is not renewed between steps, so all
          // connection attempts and the TLS handshake share it; handshake() then sets a new one.
          layer.expires_after(idle);
          auto endpoints =
              std::make_shared<const std::vector<tcp::endpoint>>(results.begin(), results.end());
          connectInTurn(layer, std::move(endpoints), 0, {}, [self](error_code ec2) {
            if (self->finished_) return;
            if (ec2 == beast::error::timeout)
              return self->dropped(URLErrorCode::timedOut, ec2.message());
            if (ec2) return self->dropped(URLErrorCode::cannotConnectToHost, ec2.message());
            self->connectEnd_ = std::chrono::system_clock::now();
            if (!self->tls_) return self->handshake();
            auto& ssl = self->streams_->secure->next_layer();
            const std::string host = self->request_.url->host().value_or("");
            if (host.find_first_not_of("0123456789.:") != std::string::npos) {
              SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
            }
            self->secureStart_ = std::chrono::system_clock::now();
            ssl.async_handshake(asio::ssl::stream_base::client, [self](error_code ec3) {
              if (self->finished_) return;
              // When verifyCertificate() refused the certificate it left the precise reason in
              // tlsFailure_. Without one, the failure came from elsewhere in the handshake and
              // gets the general code.
              if (ec3) {
                if (self->tlsFailure_)
                  return self->dropped(*self->tlsFailure_, self->tlsFailureDetail_);
                return self->dropped(URLErrorCode::secureConnectionFailed, ec3.message());
              }
              self->secureEnd_ = std::chrono::system_clock::now();
              self->handshake();
            });
          });
        });
      });
}

// Static and taking a bare pointer so that it can serve as the client certificate callback's
// source of context. verifyCertificate() calls it too, so both decisions work from the same
// session, task, queue and limit.
HandshakeTrust WebSocketConnection::handshakeContext(void* connection) {
  auto* self = static_cast<WebSocketConnection*>(connection);
  HandshakeTrust context;
  context.session = self->session_;
  context.task = self->task_;
  context.delegateQueue = self->engine_.delegateQueue();
  context.waits = &self->engine_.trustWaits();
  context.url = self->request_.url;
  context.hasDelegate = self->hasDelegate_ && !self->finished_;
  // The limit is never below one second: an idle time of 0.25 becomes 1.0.
  context.limitSeconds = std::max(1.0, idleSeconds(self->request_, self->engine_.configuration()));
  return context;
}

// Returns 1 to accept and 0 to fail the handshake, as OpenSSL expects. The reason for a refusal
// cannot travel through that result, so it is stored for the handshake handler in connect(). A
// finished connection refuses without evaluating anything.
int WebSocketConnection::verifyCertificate(void* store) {
  if (finished_) return 0;
  const auto decision = evaluateHandshakeTrust(store, handshakeContext(this));
  if (decision.accepted) return 1;
  tlsFailure_ = decision.failure;
  tlsFailureDetail_ = decision.detail;
  return 0;
}

void WebSocketConnection::handshake() {
  auto self = shared_from_this();
  HTTPHeaderFields fields = request_.allHTTPHeaderFields;
  const auto& configuration = engine_.configuration();
  // The request's own fields win: a configured header is added only where the request has none of
  // that name. The stored cookies below follow the same rule.
  for (const auto& [name, value] : configuration.httpAdditionalHeaders.fields()) {
    if (!fields.contains(name)) fields.set(name, value);
  }
  if (request_.httpShouldHandleCookies && configuration.httpShouldSetCookies &&
      configuration.httpCookieStorage && !fields.contains("Cookie")) {
    if (auto cookie = HTTPCookieStorage::requestHeaderValue(
            configuration.httpCookieStorage->cookies(*request_.url))) {
      fields.set("Cookie", *cookie);
    }
  }
  // An HTTP request line needs a path, so an empty one becomes a slash. An empty path with the
  // query a=1 gives /?a=1.
  std::string target = request_.url->percentEncodedPath();
  if (target.empty()) target = "/";
  if (auto query = request_.url->query()) target += "?" + *query;
  std::string host = request_.url->host().value_or("");
  // An IPv6 address is put in brackets so that its colons cannot be mistaken for the port
  // separator: ::1 with port 8080 becomes [::1]:8080. The port is added only if the URL names one.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (request_.url->port()) host += ":" + std::to_string(*request_.url->port());
  requestStart_ = std::chrono::system_clock::now();
  streams_->with([&](auto& ws) {
    // The decorator runs later, when Beast builds the request, so it holds its own copy of the
    // fields. Setting a field replaces one of the same name; without the filter a caller's
    // Sec-WebSocket-Key would displace the generated key against which the server's answer is
    // checked.
    ws.set_option(websocket::stream_base::decorator([fields](websocket::request_type& request) {
      for (const auto& [name, value] : fields.fields()) {
        if (!isHandshakeField(name)) request.set(name, value);
      }
    }));
    auto& layer = beast::get_lowest_layer(ws);
    layer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(idleSeconds(request_, engine_.configuration()))));
    ws.async_handshake(streams_->response, host, target, [self](error_code ec) {
      if (self->finished_) return;
      auto& raw = self->streams_->response;
      std::vector<HTTPHeaderFields::Field> headers;
      for (const auto& field : raw.base()) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const int status = static_cast<int>(raw.result_int());
      if (status > 0) {
        // The response is stored before the error is looked at, so a server's refusal, such as a
        // 403, can still be read from the task.
        self->response_ = std::make_shared<const HTTPURLResponse>(*self->request_.url, status,
                                                                  "HTTP/1.1", headers);
        TaskAccess::setResponse(*self->task_, self->response_);
      }
      self->responseEnd_ = std::chrono::system_clock::now();
      if (ec) {
        if (status > 0 && status != 101)
          return self->dropped(URLErrorCode::badServerResponse, ec.message());
        return self->dropped(URLErrorCode::networkConnectionLost, ec.message());
      }
      self->opened();
    });
  });
}

void WebSocketConnection::opened() {
  opened_ = true;
  // The stream stores the control callback and the connection owns the stream, so a shared pointer
  // in the callback would form a cycle and the connection would never be destroyed.
  std::weak_ptr<WebSocketConnection> weak = weak_from_this();
  streams_->with([&](auto& ws) {
    // The handshake deadline would otherwise go on to cut the open connection. The WebSocket
    // layer's own timeouts take over; the suggested client settings put no idle limit on a quiet
    // connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Beast takes zero as no limit, and a negative size would turn into a huge unsigned one, so
    // anything below 1 becomes 1.
    ws.read_message_max(
        static_cast<std::uint64_t>(std::max<std::int64_t>(1, task_->maximumMessageSize())));
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      // Pongs are matched to pings by order alone: each one answers the oldest waiter and its
      // payload is ignored. A pong that nobody waits for is dropped.
      if (!self || kind != websocket::frame_type::pong || self->pongWaiters_.empty()) return;
      auto waiter = std::move(self->pongWaiters_.front());
      self->pongWaiters_.pop_front();
      self->engine_.callbackQueue()->async([waiter] { waiter(std::nullopt); });
    });
  });
  std::optional<std::string> protocol;
  if (response_) protocol = response_->value("Sec-WebSocket-Protocol");
  auto task = task_;
  auto session = session_;
  // Queued before reading starts, so the report of opening stands in the delegate queue ahead of
  // any close or completion.
  engine_.delegateQueue()->async([session, task, protocol] {
    if (auto delegate = session->delegate()) {
      delegate->didOpenWithProtocol(*session, static_cast<URLSessionWebSocketTask&>(*task),
                                    protocol);
    }
  });
  readLoop();
  // Sends what was queued while the connection was still being made; until opened_ is set,
  // writeNext() returns at once.
  writeNext();
}

// Reads one message, hands it over and calls itself again. The message goes to the oldest waiting
// receiver, or into received_ if there is none. As receive() looks in received_ before it waits,
// receivers_ and received_ are never both filled.
void WebSocketConnection::readLoop() {
  auto self = shared_from_this();
  streams_->with([&](auto& ws) {
    ws.async_read(streams_->buffer, [self](error_code ec, std::size_t) {
      if (self->finished_) return;
      if (ec == websocket::error::closed) return self->closedByPeer();
      // This case does not go through dropped(), because that would report a URL error and the
      // task is to end with the POSIX error EMSGSIZE. The receivers are failed with the same
      // error.
      if (ec == websocket::error::message_too_big) {
        self->task_->recordClose(URLSessionWebSocketTask::CloseCode::messageTooBig, std::nullopt);
        const Error error = Error::posix(EMSGSIZE, "Message too long");
        self->failPending(error);
        return self->finish(error);
      }
      if (ec) return self->dropped(URLErrorCode::networkConnectionLost, ec.message());
      Message message;
      const auto data = self->streams_->buffer.data();
      const auto* begin = static_cast<const char*>(data.data());
      bool text = false;
      self->streams_->with([&](auto& w) { text = w.got_text(); });
      if (text) {
        message = Message::text(std::string(begin, begin + data.size()));
      } else {
        message = Message::binary(Bytes(begin, begin + data.size()));
      }
      // The message has been copied out by now. The buffer must be emptied before the next read,
      // which would otherwise append to the old bytes.
      self->streams_->buffer.consume(self->streams_->buffer.size());
      if (!self->receivers_.empty()) {
        auto receiver = std::move(self->receivers_.front());
        self->receivers_.pop_front();
        self->deliverToReceiver(std::move(receiver), std::move(message));
      } else {
        self->received_.push_back(std::move(message));
      }
      self->readLoop();
    });
  });
}

// Starts the next queued item unless one is under way, and is called again by the handler of each
// message and ping, so items leave one at a time in the order they were queued. Calling it at a
// wrong moment is harmless: the first line returns.
void WebSocketConnection::writeNext() {
  if (writing_ || outgoing_.empty() || !opened_ || finished_) return;
  writing_ = true;
  // The write uses the item's bytes in place, without copying them, so the item is kept here until
  // its handler has run.
  streams_->current = std::move(outgoing_.front());
  outgoing_.pop_front();
  auto self = shared_from_this();
  auto& current = *streams_->current;
  // The handlers hold the queue themselves, since an item in flight may be answered after finish()
  // has removed the connection from the engine. Such an item has left outgoing_, so failPending()
  // does not answer it a second time.
  auto callbacks = engine_.callbackQueue();
  streams_->with([&](auto& ws) {
    switch (current.kind) {
      case Outgoing::Kind::message: {
        const bool text = current.message.kind == Message::Kind::string;
        ws.text(text);
        const auto buffer =
            text ? asio::buffer(current.message.string) : asio::buffer(current.message.data);
        ws.async_write(buffer, [self, callbacks](error_code ec, std::size_t) {
          self->writing_ = false;
          auto completion = std::move(self->streams_->current->completion);
          self->streams_->current.reset();
          std::optional<Error> error;
          if (ec)
            error = Error::posix(ec == asio::error::operation_aborted ? ECANCELED : EPIPE,
                                 ec.message());
          if (completion) callbacks->async([completion, error] { completion(error); });
          self->writeNext();
        });
        break;
      }
      case Outgoing::Kind::ping:
        ws.async_ping({}, [self, callbacks](error_code ec) {
          self->writing_ = false;
          auto completion = std::move(self->streams_->current->completion);
          self->streams_->current.reset();
          if (ec) {
            const Error error = Error::posix(EPIPE, ec.message());
            if (completion) callbacks->async([completion, error] { completion(error); });
          } else if (completion) {
            // A written ping is only half done: its completion moves to pongWaiters_ and is called
            // when the pong arrives.
            self->pongWaiters_.push_back(std::move(completion));
          }
          self->writeNext();
        });
        break;
      case Outgoing::Kind::close:
        // From here on send() and ping() fail at once with ENOTCONN. Items still queued behind the
        // close are answered by failPending() when the connection ends.
        closeSent_ = true;
        // Completes once the peer has answered the close. The pending read can notice the end
        // first; whichever handler runs first finishes the connection, and the other returns on
        // finished_.
        ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(current.closeCode),
                                    beast::string_view(current.closeReason)),
            [self](error_code ec) {
              self->writing_ = false;
              self->streams_->current.reset();
              if (self->finished_) return;
              if (ec && ec != websocket::error::closed) {
                return self->dropped(URLErrorCode::cancelled, ec.message());
              }
              self->closedByPeer();
            });
        break;
    }
  });
}

// Ends the connection after a close handshake, whichever side began it. The close is reported to
// the delegate with the peer's code and reason, then everything still waiting fails, and finish()
// comes last.
void WebSocketConnection::closedByPeer() {
  if (finished_) return;
  // In the WebSocket protocol 1005 stands for a close that carried no status code.
  int code = 1005;
  std::string reason;
  streams_->with([&](auto& ws) {
    code = ws.reason().code;
    reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
  });
  std::optional<Bytes> reasonBytes;
  if (!reason.empty()) reasonBytes = Bytes(reason.begin(), reason.end());
  // If this side began the close, close() has already recorded its code and reason, and the peer's
  // answer must not replace them.
  if (!closeSent_)
    task_->recordClose(static_cast<URLSessionWebSocketTask::CloseCode>(code), reasonBytes);
  if (!closeReported_) {
    closeReported_ = true;
    auto task = task_;
    auto session = session_;
    engine_.delegateQueue()->async([session, task, code, reasonBytes] {
      if (auto delegate = session->delegate()) {
        delegate->didCloseWithCode(*session, static_cast<URLSessionWebSocketTask&>(*task), code,
                                   reasonBytes);
      }
    });
  }
  failPending(notConnected());
  // A close that this side started ends the task as cancelled.
  if (closeSent_) return finish(errorFor(URLErrorCode::cancelled, std::nullopt));
  finish(std::nullopt);
}

// Before the connection opens this only queues the message. A refusal is also answered through the
// callback queue, so the completion does not run inside this call.
void WebSocketConnection::send(Message message, SendCompletion completion) {
  if (finished_ || closeSent_) {
    engine_.callbackQueue()->async([completion] { completion(notConnected()); });
    return;
  }
  outgoing_.push_back({Outgoing::Kind::message, std::move(message), std::move(completion)});
  writeNext();
}

// Messages that have already arrived are handed out first, oldest first. Only then does a finished
// connection answer with the recorded read failure, or with ENOTCONN if there is none. Otherwise
// the completion waits for readLoop().
void WebSocketConnection::receive(ReceiveCompletion completion) {
  if (!received_.empty()) {
    auto message = std::move(received_.front());
    received_.pop_front();
    return deliverToReceiver(std::move(completion), std::move(message));
  }
  if (finished_) {
    const Error error = readFailure_.value_or(notConnected());
    return deliverToReceiver(std::move(completion), failure(error));
  }
  receivers_.push_back(std::move(completion));
}

void WebSocketConnection::ping(SendCompletion completion) {
  if (finished_ || closeSent_) {
    engine_.callbackQueue()->async([completion] { completion(notConnected()); });
    return;
  }
  // Pings share the queue with messages, so a ping leaves after the messages queued before it.
  outgoing_.push_back({Outgoing::Kind::ping, {}, std::move(completion)});
  writeNext();
}

void WebSocketConnection::close(int code, std::optional<Bytes> reason) {
  if (finished_ || closeSent_) return;
  task_->recordClose(static_cast<URLSessionWebSocketTask::CloseCode>(code), reason);
  // Before the handshake is done no close frame can be sent, so the task is cancelled instead; the
  // code and reason have been recorded by then.
  if (!opened_) return cancel(URLErrorCode::cancelled, nullptr);
  Outgoing item{Outgoing::Kind::close, {}, nullptr};
  item.closeCode = code;
  if (reason) item.closeReason.assign(reason->begin(), reason->end());
  // The close takes its place behind the messages already queued, so those are sent first.
  outgoing_.push_back(std::move(item));
  writeNext();
}

// Ends the task at once: no close frame is sent, and finish() simply closes the socket.
void WebSocketConnection::cancel(URLErrorCode code, ResumeDataCompletion) {
  if (finished_) return;
  const URLError error = errorFor(code, std::nullopt);
  failPending(error);
  finish(error);
}

void WebSocketConnection::deliverToReceiver(ReceiveCompletion completion,
                                            Result<Message, Error> result) {
  engine_.callbackQueue()->async(
      [completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
      });
}

// Answers everything that still waits: receivers, pings without a pong and items not yet written.
// It must run before finish(), which gives up the connection. The task is given the error too,
// because the connection is about to leave the engine.
void WebSocketConnection::failPending(const Error& error) {
  readFailure_ = error;
  task_->recordReadFailure(error);
  auto callbacks = engine_.callbackQueue();
  while (!receivers_.empty()) {
    deliverToReceiver(std::move(receivers_.front()), failure(error));
    receivers_.pop_front();
  }
  for (auto& waiter : pongWaiters_) callbacks->async([waiter, error] { waiter(error); });
  pongWaiters_.clear();
  for (auto& item : outgoing_) {
    // A queued close has no completion, hence the test.
    if (item.completion) callbacks->async([c = item.completion, error] { c(error); });
  }
  outgoing_.clear();
}

void WebSocketConnection::dropped(URLErrorCode code, std::optional<std::string> detail) {
  // The first failure wins: a later one must not replace the recorded error.
  if (finished_) return;
  const URLError error = errorFor(code, std::move(detail));
  failPending(error);
  finish(error);
}

// Several dates share one measurement because fewer moments are timed than the metrics have
// fields. connectStart_ is taken before the name lookup, so the connect interval includes the
// lookup. The request has no duration, and the response start and end coincide.
void WebSocketConnection::recordTransaction() {
  URLSessionTaskTransactionMetrics m;
  m.request = request_;
  m.response = response_;
  m.fetchStartDate = taskStartDate_;
  m.domainLookupStartDate = connectStart_;
  m.connectStartDate = connectStart_;
  m.connectEndDate = connectEnd_;
  m.secureConnectionStartDate = secureStart_;
  m.secureConnectionEndDate = secureEnd_;
  m.requestStartDate = requestStart_;
  m.requestEndDate = requestStart_;
  m.responseStartDate = responseEnd_;
  m.responseEndDate = responseEnd_;
  m.networkProtocolName = "http/1.1";
  m.resourceFetchType = URLSessionTaskTransactionMetrics::ResourceFetchType::networkLoad;
  transactions_.push_back(std::move(m));
}

// The single end of a connection; the first call decides the outcome. An empty error means the
// task completed normally.
void WebSocketConnection::finish(std::optional<Error> error) {
  if (finished_) return;
  // Set before the socket is closed, because the handlers which that aborts rely on the flag to do
  // nothing more.
  finished_ = true;
  // Removing the engine's record at the end may drop the last other reference, so this one keeps
  // the object alive until the method returns.
  auto self = shared_from_this();
  // requestStart_ is set only when the WebSocket handshake begins, so a failed lookup or
  // connection yields metrics without a transaction.
  if (requestStart_) recordTransaction();
  error_code ignored;
  streams_->with([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
  streams_->resolver.cancel();

  URLSessionTaskMetrics metrics;
  metrics.transactionMetrics = std::move(transactions_);
  metrics.taskInterval.start = taskStartDate_;
  metrics.taskInterval.duration = std::chrono::system_clock::now() - taskStartDate_;
  auto task = task_;
  auto session = session_;
  // The connection goes with the engine's record of it; what arrived and was
  // not yet received stays with the task.
  if (!received_.empty()) {
    task_->keepUnreceived(std::move(received_));
    // A moved-from container has no guaranteed content, so it is emptied explicitly.
    received_.clear();
  }
  engine_.delegateQueue()->async([session, task, metrics = std::move(metrics)] {
    if (auto delegate = session->delegate())
      delegate->didFinishCollectingMetrics(*session, *task, metrics);
  });
  // Queued after the metrics, so the delegate receives those first. The task is marked completed
  // before the delegate hears of it, so its state and error can be read inside that call; the
  // session is told last.
  engine_.delegateQueue()->async([session, task, error] {
    TaskAccess::markCompleted(*task, error);
    if (auto delegate = session->delegate()) delegate->didCompleteWithError(*session, *task, error);
    session->taskDidComplete(*task);
  });
  engine_.remove(task_.get());
}

}  // namespace platform::detail
