// The HTTP request that carries one envelope to the ingestion service: a
// gzip-compressed POST with fixed headers and, for the DSN's endpoint, the
// SDK's authentication header. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_request.h"
#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

// "Rurere rurere_version=7,rurere_client=<sdk>/<version>,rurere_key=<user>"
// plus ",rurere_secret=<password>" when the DSN URL has one.
std::string auth_header_for_dsn(const platform::URL& url);

class RurereNSURLRequest final {
 public:
  RurereNSURLRequest() = delete;
  // On a compression failure the body stays unset and `error` gets code 103.
  static platform::URLRequest initEnvelopeRequestWithURL(
      const platform::URL& url, const std::optional<std::vector<std::uint8_t>>& data,
      const std::optional<std::string>& authHeader, std::optional<platform::Error>* error);
  static platform::URLRequest initEnvelopeRequestWithDsn(
      const RurereDsn& dsn, const std::optional<std::vector<std::uint8_t>>& data,
      std::optional<platform::Error>* error);
  static platform::URLRequest initStoreRequestWithDsn(
      const RurereDsn& dsn, const std::optional<std::vector<std::uint8_t>>& data,
      std::optional<platform::Error>* error);
};

class RurereNSURLRequestBuilder {
 public:
  virtual ~RurereNSURLRequestBuilder() = default;
  // An envelope that cannot be serialised gives a request with an empty body.
  virtual platform::URLRequest createEnvelopeRequest(const RurereEnvelope& envelope,
                                                     const RurereDsn& dsn,
                                                     std::optional<platform::Error>* error);
  // Without authentication header.
  virtual platform::URLRequest createEnvelopeRequest(const RurereEnvelope& envelope,
                                                     const platform::URL& url,
                                                     std::optional<platform::Error>* error);
};

}  // namespace rurere
