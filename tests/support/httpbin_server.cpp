/*
 * Runs a Python peer script through the `server_` member and builds URLs from the port that server
 * reports. `shared` keeps its one instance in a function-local static, so later calls reuse it.
 */
#include "tests/support/httpbin_server.h"

#include "tests/support/peer.h"

namespace pexamo::test {

HttpbinServer::HttpbinServer()
    : server_(PythonServerOptions{.script = "peers/httpbin_server.py", .name = "httpbin"}) {}

std::shared_ptr<HttpbinServer> HttpbinServer::shared() {
  static SharedInstance<HttpbinServer> instance;
  return instance.get([] { return std::make_shared<HttpbinServer>(); });
}

std::string HttpbinServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::string HttpbinServer::url(std::string_view path) const {
  return baseUrl() + std::string(path);
}

}  // namespace pexamo::test
