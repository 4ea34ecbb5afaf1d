// HTTP cookies (RFC 6265) and a thread-safe in-memory cookie store.
//
// The session stores the Set-Cookie fields of each response and sends the
// matching cookies when the request allows cookies. Cookie values are secrets:
// nothing here logs or describes them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/url.h"

namespace platform {

struct HTTPCookie {
  using Date = std::chrono::system_clock::time_point;

  std::string name;
  std::string value;
  // Lower case; with a leading '.' when the cookie also matches subdomains.
  std::string domain;
  std::string path = "/";
  std::optional<Date> expiresDate;  // none: a session cookie
  bool isSecure = false;
  bool isHTTPOnly = false;
  std::optional<std::string> sameSitePolicy;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  // One Set-Cookie field received for `url`; none when it is malformed or
  // names a domain the URL may not set.
  static std::optional<HTTPCookie> parse(std::string_view setCookie, const URL& url);
  bool matches(const URL& url) const;
};

enum class HTTPCookieAcceptPolicy { always = 0, never = 1, onlyFromMainDocumentDomain = 2 };

class HTTPCookieStorage final {
 public:
  static const std::shared_ptr<HTTPCookieStorage>& shared();

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

  std::vector<HTTPCookie> cookies() const;
  // Unexpired cookies for the URL, longest path first.
  std::vector<HTTPCookie> cookies(const URL& url) const;
  void setCookie(const HTTPCookie& cookie);
  void deleteCookie(const HTTPCookie& cookie);
  void removeAll();
  // Stores the response's Set-Cookie fields (each given separately), under
  // `policy` when given (a session's configuration), else the store's own.
  void setCookies(const std::vector<std::string>& setCookieFields, const URL& url,
                  const std::optional<URL>& mainDocumentURL,
                  std::optional<HTTPCookieAcceptPolicy> policy = std::nullopt);

  // The value of a Cookie request header for these cookies, or none.
  static std::optional<std::string> requestHeaderValue(const std::vector<HTTPCookie>& cookies);

 private:
  mutable std::mutex mutex_;
  HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::always;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace platform
