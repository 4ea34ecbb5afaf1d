// A stand-in of the account API on a loopback port, for the account library's
// tests: "/v1/token" (both grants), "/v1/auth_code", "/v1/logout" and the
// browser page "/oauth-authorize", which answers 302 to its "redirect_url"
// with "?code=<code>". Replies can be scripted per path (each used once, in
// order); every request to the API is recorded. The peer is
// tests/support/peers/account_api_stub.py; its docstring has the details.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/python_server.h"

namespace pexamo::test {

// One request as the stand-in saw it.
struct AccountApiRequest {
  std::string method;
  std::string path;
  std::string query;                           // without '?'
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain HTTP/1.1 answer, read by the fixture's own small client.
struct AccountApiReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Starts the stand-in in its constructor (throwing PeerStartError when it
// does not come up) and stops it in its destructor. The control calls talk to
// the peer over loopback HTTP; they may be called from any thread, and throw
// std::runtime_error when the peer does not answer them.
class AccountApiServer final {
 public:
  AccountApiServer();
  // The process-wide instance, started on first use.
  static std::shared_ptr<AccountApiServer> shared();

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string baseURL() const;
  const std::filesystem::path& logFile() const { return server_.logFile(); }

  // The next request to `path` is answered with `status` and `body` (after
  // `delaySeconds`).
  void script(std::string_view path, int status, std::string_view body, double delaySeconds = 0);
  // As script(), but the reply waits until release() (or a minute) first.
  void scriptHeld(std::string_view path, int status, std::string_view body);
  void release();
  // Lifetimes of the sessions the stand-in hands out from now on.
  void setTokenLifetimes(double accessSeconds, double refreshSeconds);
  // The code the next "/oauth-authorize" redirects with.
  void setNextCode(std::string_view code);
  // Every request to the API since the last reset, oldest first.
  std::vector<AccountApiRequest> requests() const;
  // Those of one path.
  std::vector<AccountApiRequest> requests(std::string_view path) const;
  // Forgets scripts, settings and recorded requests.
  void reset();

  // A request without following redirects, to this stand-in or another
  // loopback URL ("http://127.0.0.1:<port>/..." only).
  static AccountApiReply fetch(std::string_view method, std::string_view url,
                               std::string_view body = {});

 private:
  AccountApiReply control(std::string_view method, std::string_view path,
                          std::string_view body = {}) const;

  PythonServer server_;
};

}  // namespace pexamo::test
