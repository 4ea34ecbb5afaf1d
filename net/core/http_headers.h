// HTTP header values: one header (HTTPHeader) and an ordered list of them
// whose names are unique without regard to case (HTTPHeaders).
//
// Plain values with copy semantics. Inserting always goes through update():
// a name already present (in any case) is replaced in place, taking the new
// spelling; otherwise the header is appended. The process-wide defaults are
// computed once, on first use, and may be read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlsession/http_header_fields.h"

namespace pneumatic {

struct HTTPHeader {
  std::string name;
  std::string value;

  HTTPHeader() = default;
  HTTPHeader(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}

  // "name: value".
  std::string description() const { return name + ": " + value; }

  static HTTPHeader accept(std::string value) { return {"Accept", std::move(value)}; }
  static HTTPHeader acceptCharset(std::string value) {
    return {"Accept-Charset", std::move(value)};
  }
  static HTTPHeader acceptLanguage(std::string value) {
    return {"Accept-Language", std::move(value)};
  }
  static HTTPHeader acceptEncoding(std::string value) {
    return {"Accept-Encoding", std::move(value)};
  }
  static HTTPHeader authorization(std::string value) { return {"Authorization", std::move(value)}; }
  // "Basic " + base64(username ":" password).
  static HTTPHeader authorization(std::string_view username, std::string_view password);
  static HTTPHeader authorizationBearer(std::string_view bearerToken) {
    return {"Authorization", "Bearer " + std::string(bearerToken)};
  }
  static HTTPHeader contentDisposition(std::string value) {
    return {"Content-Disposition", std::move(value)};
  }
  static HTTPHeader contentEncoding(std::string value) {
    return {"Content-Encoding", std::move(value)};
  }
  static HTTPHeader contentType(std::string value) { return {"Content-Type", std::move(value)}; }
  static HTTPHeader userAgent(std::string value) { return {"User-Agent", std::move(value)}; }
  static HTTPHeader secWebSocketProtocol(std::string value) {
    return {"Sec-WebSocket-Protocol", std::move(value)};
  }

  // "br;q=1.0, gzip;q=0.9, deflate;q=0.8".
  static const HTTPHeader& defaultAcceptEncoding();
  // The user's preferred languages (at most six) with q-values.
  static const HTTPHeader& defaultAcceptLanguage();
  // "<executable>/<version> (<identifier>; build:<build>; Linux x.y.z) Pneumatic/5.9.1".
  static const HTTPHeader& defaultUserAgent();

  bool operator==(const HTTPHeader&) const = default;
};

class HTTPHeaders final {
 public:
  using const_iterator = std::vector<HTTPHeader>::const_iterator;

  HTTPHeaders() = default;
  HTTPHeaders(std::initializer_list<HTTPHeader> headers);
  explicit HTTPHeaders(const std::vector<HTTPHeader>& headers);
  // Each pair through update(), in the map's order.
  explicit HTTPHeaders(const std::map<std::string, std::string>& dictionary);
  // Each field through update(), in the fields' order.
  explicit HTTPHeaders(const platform::HTTPHeaderFields& fields);

  // Accept-Encoding, Accept-Language, User-Agent, computed once.
  static const HTTPHeaders& defaultHeaders();

  void update(std::string name, std::string value);
  void update(HTTPHeader header) { update(std::move(header.name), std::move(header.value)); }
  // The same rule as update(); there is no second entry of one name.
  void add(std::string name, std::string value) { update(std::move(name), std::move(value)); }
  void add(HTTPHeader header) { update(std::move(header)); }
  // Removes the first entry whose name matches (any case).
  void remove(std::string_view name);
  // Sorted by lower-cased name, ascending (stable).
  void sort();
  HTTPHeaders sorted() const;

  std::optional<std::string> value(std::string_view name) const;
  std::optional<std::string> operator[](std::string_view name) const { return value(name); }
  // A value updates, none removes the first match.
  void set(std::string name, std::optional<std::string> value);

  // One key per entry, names as stored.
  std::map<std::string, std::string> dictionary() const;
  // The entries in order, as the URL-loading layer keeps header fields.
  platform::HTTPHeaderFields headerFields() const;

  const std::vector<HTTPHeader>& headers() const { return headers_; }
  std::size_t count() const { return headers_.size(); }
  bool isEmpty() const { return headers_.empty(); }
  const HTTPHeader& operator[](std::size_t position) const { return headers_[position]; }
  const_iterator begin() const { return headers_.begin(); }
  const_iterator end() const { return headers_.end(); }

  // The entries' texts joined by "\n".
  std::string description() const;

  bool operator==(const HTTPHeaders&) const = default;

 private:
  std::optional<std::size_t> index(std::string_view name) const;

  std::vector<HTTPHeader> headers_;
};

// "element;q=value" for each element, q = 1.0, 0.9, 0.8 ... joined by ", ".
std::string qualityEncoded(const std::vector<std::string>& elements);

// The User-Agent text from its parts; any empty part reads "Unknown".
std::string userAgentText(std::string_view executable, std::string_view version,
                          std::string_view bundleIdentifier, std::string_view build,
                          std::string_view osVersion);

// Lower case for header-name matching (ASCII letters; other bytes unchanged).
std::string headerNameKey(std::string_view name);

}  // namespace pneumatic

template <>
struct std::hash<pneumatic::HTTPHeader> {
  std::size_t operator()(const pneumatic::HTTPHeader& header) const noexcept;
};
template <>
struct std::hash<pneumatic::HTTPHeaders> {
  std::size_t operator()(const pneumatic::HTTPHeaders& headers) const noexcept;
};
