// A WebSocket echo server on a loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/python_server.h"
#include "tests/support/test_certificates.h"

namespace pexamo::test {

struct WebSocketServerOptions {
  // Serve wss with certificates->localhost() (null: TestCertificates::shared()).
  bool tls = false;
  std::shared_ptr<const TestCertificates> certificates;
};

// Runs tests/support/peers/websocket_echo_server.py on 127.0.0.1 until
// destroyed. It echoes text and binary messages and answers pings; text
// commands make it act instead:
//   "close:<code>[:<reason>]"  it closes with that code and reason
//   "request:path"             it answers with the handshake's path and query
//   "request:headers"          it answers with the handshake's headers as a JSON
//                              object (lower-case names)
//   "ping:<payload>"           it pings with the payload, then answers
//                              "pong:<payload>" once the client's pong arrived
//   "tag:<name>"               it notes the client's pings on this connection
//                              under the name, and answers "tagged:<name>"
//   "pings:<name>:<n>"         once n pings are noted under the name (or the
//                              tagged connection ended), it answers
//                              {"count": ..., "first": seconds from the
//                              connection's start, "gaps": [seconds],
//                              "closed": bool}
//   "greeted:<name>"           once a connection to "/greet/<name>" has been
//                              sent its greeting, it answers "greeted:<name>"
// A connection to the path "/greet/<name>" is sent the text "greeting" as soon
// as the handshake is done.
// It offers the subprotocols "chat" and "superchat" and takes messages up to
// 64 MiB. Throws PeerStartError from the constructor. Accessors may be called
// from any thread.
class WebSocketServer final {
 public:
  explicit WebSocketServer(WebSocketServerOptions options = {});
  // The process-wide instances (ws and wss), started on first use.
  static std::shared_ptr<WebSocketServer> shared();
  static std::shared_ptr<WebSocketServer> sharedTls();

  std::uint16_t port() const { return server_.port(); }
  bool tls() const { return tls_; }
  // "ws://127.0.0.1:<port>" + path (wss:// in TLS mode); path starts with '/'.
  std::string url(std::string_view path = "/") const;
  const std::filesystem::path& logFile() const { return server_.logFile(); }

 private:
  static PythonServerOptions serverOptions(const WebSocketServerOptions& options);

  std::shared_ptr<const TestCertificates> certificates_;
  bool tls_;
  PythonServer server_;
};

}  // namespace pexamo::test
