// UrlSanitized: a URL's parts with the user and password replaced by
// "[Filtered]", split into the address without query and fragment (for spans,
// breadcrumbs and events) and the query and fragment kept apart. Query and
// fragment values are not filtered. HTTPHeaderSanitizer drops the headers
// that carry credentials or client addresses. Immutable; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/urlsession/url.h"

namespace rurere {

class UrlSanitized final {
 public:
  explicit UrlSanitized(const platform::URL& url);

  // The URL text with credentials filtered, cut before '?' (or else '#'),
  // percent-decoded; none when decoding fails.
  const std::optional<std::string>& sanitizedUrl() const { return sanitizedUrl_; }
  // The decoded query text; none when the URL has no query.
  const std::optional<std::string>& query() const { return query_; }
  // The query's name/value pairs (decoded); none when the URL has no query.
  const std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>>& queryItems()
      const {
    return queryItems_;
  }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  std::optional<std::string> sanitizedUrl_;
  std::optional<std::string> query_;
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems_;
  std::optional<std::string> fragment_;
};

class HTTPHeaderSanitizer final {
 public:
  HTTPHeaderSanitizer() = delete;
  // The headers without those whose upper-cased name is a credential or a
  // client address.
  static std::map<std::string, std::string> sanitizeHeaders(
      const std::map<std::string, std::string>& headers);
};

}  // namespace rurere
