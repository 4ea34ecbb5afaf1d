// The diagnostic texts of response records (DataResponse, DownloadResponse).
//
// The values of secret headers (platform::kSecretHeaderNames: credentials,
// cookies, API keys, anti-forgery tokens, client addresses) and a password in
// a URL are shown as "***": these texts end up in logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "net/core/http_headers.h"
#include "net/core/shared_bytes.h"
#include "platform/coding/number_text.h"
#include "platform/foundation/error.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

// Bodies longer than this many bytes are shown by their size only.
inline constexpr std::size_t kMaximumPrintableBodyLength = 100000;

// "[Headers]: None", or "[Headers]:\n    Name: value..." sorted by lower-cased name.
std::string headersDescription(const HTTPHeaders& headers);
// "[Body]: None", "[Body]: N bytes", or "[Body]:\n    <text>" for json/xml/text types.
std::string bodyDescription(const std::optional<Bytes>& body, const HTTPHeaders& headers);
std::string requestDescription(const platform::URLRequest& request);
std::string responseHeaderDescription(const platform::HTTPURLResponse& response);
std::string networkDurationDescription(const std::optional<platform::URLSessionTaskMetrics>& m);

std::string dataResponseDebugDescription(
    const std::optional<platform::URLRequest>& request,
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const SharedBytes& data,
    const std::optional<platform::URLSessionTaskMetrics>& metrics, double serializationDuration,
    const std::string& result);

std::string downloadResponseDebugDescription(
    const std::optional<platform::URLRequest>& request,
    const std::shared_ptr<const platform::HTTPURLResponse>& response,
    const std::optional<platform::URL>& fileURL, const std::optional<Bytes>& resumeData,
    const std::optional<platform::URLSessionTaskMetrics>& metrics, double serializationDuration,
    const std::string& result);

// The text form of a value inside a result.
template <class T>
std::string describeValue(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return platform::coding::shortestText(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return std::to_string(value.size()) + " bytes";
  } else if constexpr (std::is_same_v<U, platform::URL>) {
    return value.absoluteString();
  } else if constexpr (std::is_base_of_v<platform::ErrorBase, U> ||
                       std::is_same_v<U, platform::Error>) {
    return value.description();
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    return value ? describeValue(*value) : std::string("nil");
  } else if constexpr (requires { value.description(); }) {
    return std::string(value.description());
  } else {
    return "value";
  }
}

}  // namespace pneumatic
