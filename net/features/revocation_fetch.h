// Fetching revocation answers (CRLs, OCSP responses) over HTTP.
//
// The trust evaluation that needs them runs while a TLS handshake of a
// session waits on the session's transfer thread, so these fetches never go
// through a session: each uses a blocking libcurl handle of its own, on the
// calling thread, with short time limits and a size cap. Implementations are
// immutable and may be used from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pneumatic::revocation {

class RevocationFetcher {
 public:
  virtual ~RevocationFetcher() = default;
  // The body of a 200 answer to a GET of `url`, or none.
  virtual std::optional<std::vector<std::uint8_t>> get(const std::string& url) const = 0;
  // The body of a 200 answer to an OCSP request POSTed to `url`, or none.
  virtual std::optional<std::vector<std::uint8_t>> postOCSP(
      const std::string& url, const std::vector<std::uint8_t>& request) const = 0;
};

struct FetchLimits {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{10000};
  std::size_t maximumCRLSize = 32 * 1024 * 1024;
  std::size_t maximumOCSPSize = 1024 * 1024;
};

// http and https only (also after redirects, at most three), https through
// libcurl's own verification with the system's anchors.
class CurlRevocationFetcher final : public RevocationFetcher {
 public:
  explicit CurlRevocationFetcher(FetchLimits limits = {}) : limits_(limits) {}
  std::optional<std::vector<std::uint8_t>> get(const std::string& url) const override;
  std::optional<std::vector<std::uint8_t>> postOCSP(
      const std::string& url, const std::vector<std::uint8_t>& request) const override;

 private:
  FetchLimits limits_;
};

// The process's fetcher with the default limits.
const RevocationFetcher& defaultRevocationFetcher();

}  // namespace pneumatic::revocation
