/*
 * Turns Set-Cookie fields into cookies, keeps them in memory and picks the ones to send with a
 * request. A response's fields enter through setCookies, which applies the accept policy, parses
 * each field against the response URL and hands the result to setCookie. On the way out,
 * cookies(url) filters by expiry and by HTTPCookie::matches, and requestHeaderValue joins the
 * chosen cookies into one header value. A stored domain's leading dot carries the choice between
 * one host and its subdomains from parse to matches. One non-recursive mutex guards the policy and
 * the list, so code holding it must not call another locking method.
 */
#include "platform/urlsession/cookies.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "platform/runtime/no_destructor.h"

namespace platform {
namespace {

// Without a leading dot the domain matches that host alone, while ".example.com" matches
// example.com and a.example.com. The character before the suffix must be a dot, which keeps
// badexample.com out.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  const bool wildcard = domain.front() == '.';
  const std::string_view bare = wildcard ? domain.substr(1) : domain;
  if (equalsIgnoringCase(host, bare)) return true;
  // The size test also keeps the index on the next line from wrapping below zero.
  if (!wildcard || host.size() <= bare.size()) return false;
  return host[host.size() - bare.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - bare.size()), bare);
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath.empty()) requestPath = "/";
  // A cookie made in code may carry no path: it stands for the root.
  if (cookiePath.empty()) cookiePath = "/";
  if (requestPath == cookiePath) return true;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  // The request path is longer than the cookie path here, so the index is in range. The boundary
  // test lets "/docs" match "/docs/a" but not "/docsold".
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// Cuts the path at its last slash: "/a/b" gives "/a", and "/a" gives "/".
std::string defaultPath(const URL& url) {
  std::string p = url.path();
  if (p.empty() || p.front() != '/') return "/";
  const auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Lifetimes beyond this are cut to it: the clock's nanoseconds would
// overflow for dates past 2262, and no cookie needs a longer life.
constexpr long long kLongestLifetimeSeconds = 100LL * 366 * 24 * 3600;

// Negative lifetimes become one second ago, which is already expired.
HTTPCookie::Date expiryAfter(long long seconds) {
  return std::chrono::system_clock::now() +
         std::chrono::seconds(std::clamp(seconds, -1LL, kLongestLifetimeSeconds));
}

// Removes the stored cookie of the same name, domain and path, if any.
void removeSameCookie(std::vector<HTTPCookie>& cookies, const HTTPCookie& cookie) {
  cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                               [&](const HTTPCookie& c) {
                                 return c.name == cookie.name && c.domain == cookie.domain &&
                                        c.path == cookie.path;
                               }),
                cookies.end());
}

}  // namespace

std::optional<HTTPCookie> HTTPCookie::parse(std::string_view text, const URL& url) {
  const auto host = url.host();
  if (!host || host->empty()) return std::nullopt;
  HTTPCookie cookie;
  std::size_t semi = text.find(';');
  const std::string_view pair = trimHTTPWhitespace(text.substr(0, semi));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  cookie.name = std::string(trimHTTPWhitespace(pair.substr(0, eq)));
  cookie.value = std::string(trimHTTPWhitespace(pair.substr(eq + 1)));
  if (cookie.name.empty()) return std::nullopt;
  // requestHeaderValue later writes both strings into a header as they are, so they are checked on
  // entry.
  if (!isSafeHeaderValue(cookie.name) || !isSafeHeaderValue(cookie.value)) return std::nullopt;
  cookie.domain = lowercased(*host);
  cookie.path = defaultPath(url);
  // Held apart until the loop ends, so that Max-Age wins over Expires whichever comes first.
  std::optional<HTTPCookie::Date> maxAgeDate;
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    const std::string_view attr = trimHTTPWhitespace(text.substr(0, semi));
    const auto aeq = attr.find('=');
    const std::string key = lowercased(trimHTTPWhitespace(attr.substr(0, aeq)));
    const std::string_view val = aeq == std::string_view::npos
                                     ? std::string_view()
                                     : trimHTTPWhitespace(attr.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = lowercased(val);
      if (d.front() == '.') d.erase(d.begin());
      // A server may set cookies only for its own domain or a parent of it.
      if (!domainMatches(cookie.domain, "." + d)) return std::nullopt;
      // A single label must be the host itself: "com" is refused for example.com, but "localhost"
      // is accepted for localhost.
      if (d.find('.') == std::string::npos && d != cookie.domain) return std::nullopt;
      cookie.domain = "." + d;
    } else if (key == "path" && !val.empty() && val.front() == '/') {
      cookie.path = std::string(val);
    } else if (key == "expires") {
      // curl_getdate needs a null-terminated string, which a view into the field does not give.
      const std::string copy(val);
      const time_t t = curl_getdate(copy.c_str(), nullptr);
      // A date that cannot be read leaves the expiry unset rather than refusing the cookie.
      if (t != -1) {
        // Dates far in the past or future are clamped rather than overflowing the clock.
        const long long now =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const long long when = t;
        if (when >= now + kLongestLifetimeSeconds) {
          cookie.expiresDate = expiryAfter(kLongestLifetimeSeconds);
        } else if (when <= now - kLongestLifetimeSeconds) {
          cookie.expiresDate = expiryAfter(-1);
        } else {
          cookie.expiresDate = std::chrono::system_clock::from_time_t(t);
        }
      }
    } else if (key == "max-age") {
      long long seconds = 0;
      const auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), seconds);
      // The number must fill the whole value: "3600x" stops early and the attribute is ignored.
      if (ec == std::errc() && end == val.data() + val.size()) {
        maxAgeDate = expiryAfter(seconds);
      }
    } else if (key == "secure") {
      cookie.isSecure = true;
    } else if (key == "httponly") {
      cookie.isHTTPOnly = true;
    } else if (key == "samesite") {
      cookie.sameSitePolicy = lowercased(val);
    }
  }
  if (maxAgeDate) cookie.expiresDate = maxAgeDate;
  return cookie;
}

bool HTTPCookie::matches(const URL& url) const {
  const auto host = url.host();
  if (!host) return false;
  if (isSecure && url.scheme() != "https" && url.scheme() != "wss") return false;
  if (!domainMatches(*host, domain)) {
    if (!equalsIgnoringCase(*host, domain)) return false;
  }
  return pathMatches(url.path(), path);
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<HTTPCookieStorage>& HTTPCookieStorage::shared() {
  static const platform::NoDestructor<std::shared_ptr<HTTPCookieStorage>> storage(
      std::make_shared<HTTPCookieStorage>());
  return storage.get();
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

// Returns a copy made under the lock. Unlike the overload below, it does not leave out cookies
// that expired while stored.
std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies(const URL& url) const {
  const auto now = std::chrono::system_clock::now();
  std::vector<HTTPCookie> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : cookies_) {
      if (c.expiresDate && *c.expiresDate <= now) continue;
      if (c.matches(url)) out.push_back(c);
    }
  }
  // The sort is stable, so cookies with equally long paths stay in the order they were stored.
  std::stable_sort(out.begin(), out.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
    return a.path.size() > b.path.size();
  });
  return out;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  // Removal comes before the expiry test, so a server can delete a cookie by sending it again with
  // Max-Age=0.
  removeSameCookie(cookies_, cookie);
  if (cookie.expiresDate && *cookie.expiresDate <= std::chrono::system_clock::now()) return;
  cookies_.push_back(cookie);
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  removeSameCookie(cookies_, cookie);
}

void HTTPCookieStorage::removeAll() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

void HTTPCookieStorage::setCookies(const std::vector<std::string>& fields, const URL& url,
                                   const std::optional<URL>& mainDocumentURL,
                                   std::optional<HTTPCookieAcceptPolicy> given) {
  // The store's policy is read even when one is given, and that call takes the mutex, so this
  // method must not hold it. Each setCookie below locks separately, so other threads may see part
  // of the batch.
  const auto policy = given.value_or(cookieAcceptPolicy());
  if (policy == HTTPCookieAcceptPolicy::never) return;
  if (policy == HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain && mainDocumentURL) {
    const auto mainHost = mainDocumentURL->host().value_or("");
    const auto host = url.host().value_or("");
    if (!domainMatches(host, "." + mainHost) && !domainMatches(mainHost, "." + host)) return;
  }
  for (const auto& field : fields) {
    if (auto cookie = HTTPCookie::parse(field, url)) setCookie(*cookie);
  }
}

std::optional<std::string> HTTPCookieStorage::requestHeaderValue(
    const std::vector<HTTPCookie>& cookies) {
  if (cookies.empty()) return std::nullopt;
  std::string out;
  for (const auto& c : cookies) {
    // Each pair adds at least "=", so out is empty only before the first: two cookies give "a=1;
    // b=2".
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

}  // namespace platform
