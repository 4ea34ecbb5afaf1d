/*
 * Starts the Python echo server with or without TLS and builds the URLs that reach it. The
 * constructor settles the certificates first, then turns them into script arguments for the server
 * process. The two shared accessors keep separate instances.
 */
#include "tests/support/websocket_server.h"

#include "tests/support/peer.h"

namespace pexamo::test {

PythonServerOptions WebSocketServer::serverOptions(const WebSocketServerOptions& options) {
  PythonServerOptions server{.script = "peers/websocket_echo_server.py",
                             .name = options.tls ? "websocket-tls" : "websocket"};
  if (options.tls) {
    // In TLS mode `certificates` must not be null here; the constructor fills it in before
    // calling.
    const auto& files = options.certificates->localhost();
    server.arguments = {"--tls-certificate", files.certificate.string(), "--tls-key",
                        files.privateKey.string()};
  }
  return server;
}

// `server_` is initialised from `certificates_`, so the member order in the class matters. It also
// means the certificate files outlive the server on destruction.
WebSocketServer::WebSocketServer(WebSocketServerOptions options)
    : certificates_(options.tls && !options.certificates ? TestCertificates::shared()
                                                         : options.certificates),
      tls_(options.tls),
      server_(serverOptions({.tls = options.tls, .certificates = certificates_})) {}

std::shared_ptr<WebSocketServer> WebSocketServer::shared() {
  static SharedInstance<WebSocketServer> instance;
  return instance.get([] { return std::make_shared<WebSocketServer>(); });
}

std::shared_ptr<WebSocketServer> WebSocketServer::sharedTls() {
  static SharedInstance<WebSocketServer> instance;
  return instance.get(
      [] { return std::make_shared<WebSocketServer>(WebSocketServerOptions{.tls = true}); });
}

std::string WebSocketServer::url(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

}  // namespace pexamo::test
