// Operations on the URL-loading layer's values that the library leans on:
// building a request from URL, method and headers, reading and writing its
// method and headers, the GET-body check, response and configuration headers,
// and the two preset configurations carrying the default headers.
#pragma once

#include <optional>

#include "net/core/http_headers.h"
#include "net/core/http_method.h"
#include "net/core/url_convertible.h"
#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

// A request for the converted URL (its failure passes unchanged), default
// cache policy, 60-second time-out, the method's text, and exactly the given
// header fields (none without headers).
platform::URLRequest makeURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                    const std::optional<HTTPHeaders>& headers = std::nullopt);

// The request's method without any check; none when it has no method text.
std::optional<HTTPMethod> method(const platform::URLRequest& request);
// Sets the method text, or removes it with none.
void setMethod(platform::URLRequest& request, const std::optional<HTTPMethod>& method);

// Throws PNError (urlRequestValidationFailed, bodyDataInGETRequest) when the
// method is exactly "GET" and the request has a body, even an empty one.
void validate(const platform::URLRequest& request);

HTTPHeaders headers(const platform::URLRequest& request);
// Replaces every header field of the request.
void setHeaders(platform::URLRequest& request, const HTTPHeaders& headers);
// Sets "Content-Type" to the value unless the request already has one.
void setContentTypeIfMissing(platform::URLRequest& request, std::string value);
HTTPHeaders headers(const platform::HTTPURLResponse& response);
HTTPHeaders headers(const platform::URLSessionConfiguration& configuration);
void setHeaders(platform::URLSessionConfiguration& configuration, const HTTPHeaders& headers);

// The library's extension namespace on platform values.
namespace pn {
// A new default (ephemeral) configuration whose additional headers are the
// default headers.
platform::URLSessionConfiguration defaultConfiguration();
platform::URLSessionConfiguration ephemeralConfiguration();
}  // namespace pn

}  // namespace pneumatic
