/*
 * Builds the POST requests for envelopes and for the store endpoint. The builder's two overloads
 * serialise the envelope and pass the bytes to the static functions, which pick the endpoint,
 * content type and authentication; all paths meet in makeRequest(), which sets the headers and
 * compresses the body. Errors travel back through an optional out-parameter while a request is
 * returned in every case, so callers have to look at the error before using the result.
 */
#include "telemetry/rurere/transport/url_request_builder.h"

#include "telemetry/rurere/core/compression.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

constexpr double kRequestTimeout = 15.0;

// Used for both the User-Agent and the authentication header, so the two agree: name "a" and
// version "1.2" give "a/1.2".
std::string sdkClient() {
  return RurereMeta::sdkName() + "/" + RurereMeta::versionString();
}

// The one place where headers and body are set, so a change here affects envelope and store
// requests alike.
platform::URLRequest makeRequest(const platform::URL& url,
                                 const std::optional<std::vector<std::uint8_t>>& data,
                                 const std::optional<std::string>& authHeader,
                                 const std::string& contentType,
                                 std::optional<platform::Error>* error) {
  platform::URLRequest request(url, platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData,
                               kRequestTimeout);
  request.httpMethod = "POST";
  if (authHeader) request.setValue(*authHeader, "X-Rurere-Auth");
  request.setValue(contentType, "Content-Type");
  request.setValue(sdkClient(), "User-Agent");
  request.setValue("gzip", "Content-Encoding");
  // Missing and empty data are treated the same: an empty body, no compression and `error` left
  // untouched. A caller thus cannot tell a failed serialisation from the error.
  if (!data || data->empty()) {
    request.httpBody = platform::Bytes{};
    return request;
  }
  std::optional<platform::Error> compressionError;
  auto body = gzipped_data(*data, -1, &compressionError);
  if (!body) {
    // `error` may be null; the failure then shows only in the unset body.
    if (error) *error = compressionError;
    return request;
  }
  request.httpBody = std::move(*body);
  return request;
}

}  // namespace

// A URL without a user still yields a header, ending in an empty "rurere_key=". An empty password
// counts as none, so no secret is appended.
std::string auth_header_for_dsn(const platform::URL& url) {
  std::string header = "Rurere rurere_version=7,rurere_client=" + sdkClient() +
                       ",rurere_key=" + url.user().value_or("");
  if (const auto password = url.password(); password && !password->empty()) {
    header += ",rurere_secret=" + *password;
  }
  return header;
}

platform::URLRequest RurereNSURLRequest::initEnvelopeRequestWithURL(
    const platform::URL& url, const std::optional<std::vector<std::uint8_t>>& data,
    const std::optional<std::string>& authHeader, std::optional<platform::Error>* error) {
  return makeRequest(url, data, authHeader, "application/x-rurere-envelope", error);
}

// The address comes from the DSN's envelope endpoint, but the credentials come from the DSN's own
// URL.
platform::URLRequest RurereNSURLRequest::initEnvelopeRequestWithDsn(
    const RurereDsn& dsn, const std::optional<std::vector<std::uint8_t>>& data,
    std::optional<platform::Error>* error) {
  return initEnvelopeRequestWithURL(dsn.getEnvelopeEndpoint(), data, auth_header_for_dsn(dsn.url()),
                                    error);
}

// Differs from the envelope request in endpoint and content type only; the JSON bytes are gzipped
// too.
platform::URLRequest RurereNSURLRequest::initStoreRequestWithDsn(
    const RurereDsn& dsn, const std::optional<std::vector<std::uint8_t>>& data,
    std::optional<platform::Error>* error) {
  return makeRequest(dsn.getStoreEndpoint(), data, auth_header_for_dsn(dsn.url()),
                     "application/json", error);
}

platform::URLRequest RurereNSURLRequestBuilder::createEnvelopeRequest(
    const RurereEnvelope& envelope, const RurereDsn& dsn, std::optional<platform::Error>* error) {
  return RurereNSURLRequest::initEnvelopeRequestWithDsn(
      dsn, RurereSerialization::dataWithEnvelope(envelope), error);
}

platform::URLRequest RurereNSURLRequestBuilder::createEnvelopeRequest(
    const RurereEnvelope& envelope, const platform::URL& url,
    std::optional<platform::Error>* error) {
  // nullopt, unlike an empty string, keeps X-Rurere-Auth off the request altogether.
  return RurereNSURLRequest::initEnvelopeRequestWithURL(
      url, RurereSerialization::dataWithEnvelope(envelope), std::nullopt, error);
}

}  // namespace rurere
