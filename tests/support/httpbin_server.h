// The httpbin HTTP test service on a loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/python_server.h"

namespace pexamo::test {

// Runs Debian's httpbin application (threaded, HTTP/1.1) on 127.0.0.1 until
// destroyed. It refuses request bodies sent with chunked transfer encoding
// (NginxServer echoes those) and has no /json. Throws PeerStartError from the
// constructor. Accessors may be called from any thread.
class HttpbinServer final {
 public:
  HttpbinServer();
  // The process-wide instance, started on first use.
  static std::shared_ptr<HttpbinServer> shared();

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  // baseUrl() + path; `path` starts with '/', e.g. "/get?a=1".
  std::string url(std::string_view path) const;
  const std::filesystem::path& logFile() const { return server_.logFile(); }

 private:
  PythonServer server_;
};

}  // namespace pexamo::test
