// The local stand-in of the platform's customer API (customer_api_stub.py),
// started on a free loopback port for one test, with helpers to script its
// replies and read what it received.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/python_server.h"

namespace pexamo::test {

// One HTTP exchange on 127.0.0.1 over a plain socket ("Connection: close"),
// for talking to loopback test servers without an HTTP library.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Throws std::system_error when the exchange fails.
HttpReply loopbackHttpRequest(std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& body = {},
                              const std::map<std::string, std::string>& headers = {});

// A request the stub received.
struct CustomerApiRecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Starts the stub in the constructor (throwing PeerStartError when it does not
// come up) and stops it in the destructor. One thread at a time.
class CustomerApiServer final {
 public:
  CustomerApiServer();

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the base of every customer API URL.
  std::string baseURL() const;

  // Queues a reply for a route ("POST /v5/token", "DELETE /v5/token/*",
  // "GET /auth-desktop"); queued replies are used in order, then the defaults.
  // `body` is sent as it is; pass JSON text for JSON.
  void enqueueReply(const std::string& route, int status, const std::string& body,
                    const std::string& contentType = "application/json",
                    const std::map<std::string, std::string>& headers = {});
  // As enqueueReply(), but the reply is sent only after release() (or a
  // minute); the request is recorded as soon as it arrives.
  void enqueueHeldReply(const std::string& route, int status, const std::string& body);
  // Lets every held reply go, and those held from now on too, until reset().
  void release();
  // What the desktop sign-in page hands back from now on.
  void setSignInResult(const std::string& accessToken, const std::string& userEmail);
  // Everything received so far, control requests aside, oldest first.
  std::vector<CustomerApiRecordedRequest> requests() const;
  void reset();

 private:
  void postScript(const std::string& route, int status, const std::string& body,
                  const std::string& contentType, const std::map<std::string, std::string>& headers,
                  bool hold);

  PythonServer server_;
};

}  // namespace pexamo::test
