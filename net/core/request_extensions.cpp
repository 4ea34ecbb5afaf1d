/*
 * Translates between the library's method and header types and the plain fields of platform
 * requests, responses and configurations. Header reads build a separate HTTPHeaders value, so a
 * change reaches the platform object only when it is written back through setHeaders, which
 * replaces the whole field set.
 */
#include "net/core/request_extensions.h"

#include "net/core/pn_error.h"

namespace pneumatic {

platform::URLRequest makeURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                    const std::optional<HTTPHeaders>& headers) {
  platform::URLRequest request(url.asURL(), platform::URLRequestCachePolicy::useProtocolCachePolicy,
                               60.0);
  request.httpMethod = method.rawValue;
  request.allHTTPHeaderFields = headers ? headers->headerFields() : platform::HTTPHeaderFields();
  return request;
}

std::optional<HTTPMethod> method(const platform::URLRequest& request) {
  // Empty method text stands for no method, matching what setMethod writes for none, so none
  // survives a round trip through both functions.
  if (request.httpMethod.empty()) return std::nullopt;
  return HTTPMethod(request.httpMethod);
}

void setMethod(platform::URLRequest& request, const std::optional<HTTPMethod>& method) {
  request.httpMethod = method ? method->rawValue : std::string();
}

void validate(const platform::URLRequest& request) {
  // The comparison is case-sensitive, so "get" with a body passes. The body test asks for
  // presence, not length, which makes a zero-byte body on "GET" throw too.
  if (request.httpMethod == "GET" && request.httpBody) {
    throw PNError::urlRequestValidationFailed({.body = *request.httpBody});
  }
}

HTTPHeaders headers(const platform::URLRequest& request) {
  return HTTPHeaders(request.allHTTPHeaderFields);
}

void setHeaders(platform::URLRequest& request, const HTTPHeaders& headers) {
  request.allHTTPHeaderFields = headers.headerFields();
}

// Edits a copy of the fields and writes it back at the end; without that last step the added
// header would be lost. A value already present, for instance one set by a request modifier, is
// kept and the request is not touched.
void setContentTypeIfMissing(platform::URLRequest& request, std::string value) {
  HTTPHeaders current = headers(request);
  if (current.value("Content-Type")) return;
  current.update(HTTPHeader::contentType(std::move(value)));
  setHeaders(request, current);
}

HTTPHeaders headers(const platform::HTTPURLResponse& response) {
  return HTTPHeaders(response.headerFields());
}

HTTPHeaders headers(const platform::URLSessionConfiguration& configuration) {
  return HTTPHeaders(configuration.httpAdditionalHeaders);
}

void setHeaders(platform::URLSessionConfiguration& configuration, const HTTPHeaders& headers) {
  configuration.httpAdditionalHeaders = headers.headerFields();
}

namespace pn {
platform::URLSessionConfiguration defaultConfiguration() {
  auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
  // Replaces whatever additional headers the preset came with rather than merging into them.
  setHeaders(configuration, HTTPHeaders::defaultHeaders());
  return configuration;
}
platform::URLSessionConfiguration ephemeralConfiguration() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  setHeaders(configuration, HTTPHeaders::defaultHeaders());
  return configuration;
}
}  // namespace pn

}  // namespace pneumatic
