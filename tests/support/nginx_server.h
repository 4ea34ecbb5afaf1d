// nginx on loopback ports: static files over HTTP and HTTPS, slow downloads,
// an echo of request bodies, and HTTPS with the wrong certificate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace pexamo::test {

struct NginxOptions {
  // Server certificates; null: TestCertificates::shared().
  std::shared_ptr<const TestCertificates> certificates;
  // nginx directives added to every server block, e.g. a test's own locations.
  std::string extraServerDirectives;
  // The rate of /slow/ (nginx size syntax) after its first rateLimitAfter bytes.
  std::string rateLimit = "256k";
  std::string rateLimitAfter = "64k";
  // The size of the generated kLargeFile.
  std::size_t largeFileSize = 10 * 1024 * 1024;
  std::chrono::steady_clock::duration startTimeout = std::chrono::seconds(20);
};

// Runs nginx as the current user on 127.0.0.1, with everything (config, pid
// file, logs, temporary files, docroot) in a private temporary folder; stops
// its process group on destruction. Four ports serve the same locations:
//   httpUrl()                      plain HTTP
//   httpsUrl()                     HTTPS with certificates().localhost()
//   wrongHostHttpsUrl()            HTTPS with certificates().wrongHost()
//   clientCertificateHttpsUrl()    HTTPS that requires a client certificate
//                                  signed by the test CA (else status 400)
// Locations:
//   /<file>            files of docroot(), with ETag, Last-Modified, Range and If-Range
//   /slow/<file>       the same files, sent at the rate limit after a first burst
//   /echo              answers with the request body (any length, chunked too)
//   /headers           answers with the request line and headers as received
//   /redirect/<path>   302 to /<path>
// The docroot holds kLargeFile (deterministicBytes(largeFileSize, kLargeFileSeed))
// from the start; files may be added at any time. nginx picks no port itself:
// free ports are chosen and start-up is retried when another process takes
// one first. Throws PeerStartError from the constructor. Accessors and
// addFile may be called from any thread.
class NginxServer final {
 public:
  static constexpr std::string_view kLargeFile = "large.bin";
  static constexpr std::uint64_t kLargeFileSeed = 1;

  explicit NginxServer(NginxOptions options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The process-wide instance with default options, started on first use.
  static std::shared_ptr<NginxServer> shared();

  // `path` starts with '/', e.g. "/large.bin"; the host is 127.0.0.1, which
  // the localhost certificate names too.
  std::string httpUrl(std::string_view path) const;
  std::string httpsUrl(std::string_view path) const;
  std::string wrongHostHttpsUrl(std::string_view path) const;
  std::string clientCertificateHttpsUrl(std::string_view path) const;

  std::uint16_t httpPort() const { return ports_.http; }
  std::uint16_t httpsPort() const { return ports_.https; }
  std::uint16_t wrongHostHttpsPort() const { return ports_.wrongHost; }
  std::uint16_t clientCertificateHttpsPort() const { return ports_.clientCertificate; }

  const std::filesystem::path& docroot() const { return docroot_; }
  // Writes a file below the docroot (served at "/" + relative); returns its path.
  // nginx's ETag is the modification time in whole seconds plus the size: a
  // replacement within the same second needs another size to get a new ETag.
  std::filesystem::path addFile(const std::filesystem::path& relative,
                                std::string_view contents) const;
  // Adds deterministicBytes(size, seed) as a file and returns the bytes.
  std::string addRandomFile(const std::filesystem::path& relative, std::size_t size,
                            std::uint64_t seed) const;
  std::size_t largeFileSize() const { return largeFileSize_; }

  const TestCertificates& certificates() const { return *certificates_; }
  // nginx's own messages, and the access log (one line per request).
  const std::filesystem::path& logFile() const { return logFile_; }
  std::filesystem::path accessLog() const { return dir_ / "access.log"; }

 private:
  struct Ports {
    std::uint16_t http = 0;
    std::uint16_t https = 0;
    std::uint16_t wrongHost = 0;
    std::uint16_t clientCertificate = 0;
  };
  enum class Attempt { started, portTaken };
  Attempt tryStart(const NginxOptions& options, const Ports& ports);
  std::string config(const NginxOptions& options, const Ports& ports) const;

  TempDir dir_;
  std::filesystem::path docroot_;
  std::filesystem::path logFile_;
  std::shared_ptr<const TestCertificates> certificates_;
  std::size_t largeFileSize_ = 0;
  Ports ports_;
  Process process_;
};

}  // namespace pexamo::test
