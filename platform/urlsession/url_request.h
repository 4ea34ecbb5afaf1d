// A description of one HTTP request: URL, method, header fields, body and the
// loading rules the session applies to it. A plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/url.h"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// Raw values are the platform's, so that they survive being stored or sent.
enum class URLRequestCachePolicy : int {
  useProtocolCachePolicy = 0,
  reloadIgnoringLocalCacheData = 1,
  reloadIgnoringLocalAndRemoteCacheData = 4,
  returnCacheDataElseLoad = 2,
  returnCacheDataDontLoad = 3,
  reloadRevalidatingCacheData = 5,
};

struct URLRequest {
  static constexpr double kDefaultTimeoutInterval = 60.0;

  URLRequest() = default;
  explicit URLRequest(URL url,
                      URLRequestCachePolicy policy = URLRequestCachePolicy::useProtocolCachePolicy,
                      double timeout = kDefaultTimeoutInterval);

  std::optional<URL> url;
  // Upper case by convention; sent exactly as given.
  std::string httpMethod = "GET";
  HTTPHeaderFields allHTTPHeaderFields;
  // Absent and empty differ: an empty body still sends "Content-Length: 0".
  std::optional<Bytes> httpBody;
  // Seconds without progress before the request fails with a time-out.
  double timeoutInterval = kDefaultTimeoutInterval;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
  bool httpShouldHandleCookies = true;
  // Optional link to the document that caused this request (cookie policy).
  std::optional<URL> mainDocumentURL;

  std::optional<std::string> value(std::string_view field) const {
    return allHTTPHeaderFields.value(field);
  }
  // An empty optional removes the field.
  void setValue(std::optional<std::string> value, std::string_view field);
  void addValue(std::string_view value, std::string_view field) {
    allHTTPHeaderFields.add(field, value);
  }

  // A copy of everything but the body, which it has none of.
  URLRequest withoutBody() const;

  // Why the request cannot be sent as it is, or none: a method that is not a
  // token, or a header name or value that could split the request.
  std::optional<std::string> invalidityReason() const;

  bool operator==(const URLRequest& other) const = default;
};

}  // namespace platform
