// The metadata of a response: URLResponse for any scheme, HTTPURLResponse for
// HTTP(S). Immutable once built; shared between threads as
// std::shared_ptr<const URLResponse>.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/url.h"

namespace platform {

// The platform's value for a length that is not known.
inline constexpr std::int64_t kURLResponseUnknownLength = -1;

class URLResponse {
 public:
  URLResponse(URL url, std::optional<std::string> mimeType, std::int64_t expectedContentLength,
              std::optional<std::string> textEncodingName);
  virtual ~URLResponse() = default;

  const URL& url() const { return url_; }
  // Lower case, without parameters ("text/html").
  const std::optional<std::string>& mimeType() const { return mimeType_; }
  std::int64_t expectedContentLength() const { return expectedContentLength_; }
  // The charset parameter of the content type, lower case.
  const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }
  // A single safe file name: never empty, never "." or "..", never a path.
  virtual std::string suggestedFilename() const;

 protected:
  URL url_;
  std::optional<std::string> mimeType_;
  std::int64_t expectedContentLength_;
  std::optional<std::string> textEncodingName_;
};

class HTTPURLResponse final : public URLResponse {
 public:
  // `headers` as received, in order; repeated fields are joined with ", ".
  HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                  const std::vector<HTTPHeaderFields::Field>& headers);
  HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                  std::vector<HTTPHeaderFields::Field>&& headers);
  HTTPURLResponse(URL url, int statusCode, std::string httpVersion, HTTPHeaderFields headers);

  int statusCode() const { return statusCode_; }
  // "HTTP/1.1", "HTTP/2".
  const std::string& httpVersion() const { return httpVersion_; }
  const HTTPHeaderFields& headerFields() const { return headers_; }
  std::map<std::string, std::string> allHeaderFields() const { return headers_.dictionary(); }
  std::optional<std::string> value(std::string_view field) const { return headers_.value(field); }
  // From Content-Disposition (filename* preferred), else the URL's last path
  // component, else "Unknown"; always reduced to one safe name.
  std::string suggestedFilename() const override;

  // The platform's short text for a status code ("not found").
  static std::string localizedString(int statusCode);

 private:
  int statusCode_;
  std::string httpVersion_;
  HTTPHeaderFields headers_;
};

// Parameters of a header value like Content-Type or Content-Disposition: the
// first item (lower case) and its parameters (names lower case, quotes removed).
struct HeaderValueParameters {
  std::string value;
  std::map<std::string, std::string> parameters;
};
HeaderValueParameters parseHeaderValueParameters(std::string_view text);

// Reduces outside text to one safe file name, or none when nothing usable is left.
std::optional<std::string> safeFileName(std::string_view name);

}  // namespace platform
