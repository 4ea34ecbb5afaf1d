// The settings a session is made from. A value: the session keeps its own copy,
// so changing a configuration after making a session does not change it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/urlsession/cookies.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/url_cache.h"
#include "platform/urlsession/url_request.h"

namespace platform {

// The proxies a session's requests go through: an HTTP proxy for http URLs
// (requests in absolute form) and one for https URLs (a CONNECT tunnel). A
// scheme whose proxy is not enabled goes direct. Hosts are names or IP
// literals (IPv6 without brackets); ports 1 to 65535. A value.
struct URLSessionProxyConfiguration {
  bool httpEnable = false;
  std::string httpProxy;
  int httpPort = 0;
  bool httpsEnable = false;
  std::string httpsProxy;
  int httpsPort = 0;
};

struct URLSessionConfiguration {
  // Shared process-wide credential, cookie and cache stores.
  static URLSessionConfiguration defaultConfiguration();
  // Private in-memory stores of its own; nothing outlives the session.
  static URLSessionConfiguration ephemeral();
  // Exists only so that callers can recognise and refuse it: sessions are
  // never made from a configuration with an identifier.
  static URLSessionConfiguration background(std::string identifier);

  std::optional<std::string> identifier;
  // Added to every request that does not set the same field itself.
  HTTPHeaderFields httpAdditionalHeaders;
  // Seconds without progress before a request times out (unless the request's
  // own timeout is shorter).
  double timeoutIntervalForRequest = 60.0;
  // Seconds a whole task may take, redirects and retries of a hop included.
  double timeoutIntervalForResource = 7 * 24 * 3600.0;
  URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
  std::shared_ptr<URLCredentialStorage> urlCredentialStorage;
  std::shared_ptr<HTTPCookieStorage> httpCookieStorage;
  bool httpShouldSetCookies = true;
  HTTPCookieAcceptPolicy httpCookieAcceptPolicy =
      HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain;
  std::shared_ptr<URLCache> urlCache;
  int httpMaximumConnectionsPerHost = 6;
  bool httpShouldUsePipelining = false;
  bool waitsForConnectivity = false;
  // The most bytes of one body the session keeps in memory for a task: the
  // body handed to a completion handler, the body of a data task whose
  // consumer keeps it whole (URLSessionDataTask::setKeepsWholeBody), and the
  // body of a redirect or challenge reply. A larger body fails the task with
  // dataLengthExceedsMaximum. 1 GiB by default; zero or less: no limit.
  std::int64_t maximumBufferedBodyLength = std::int64_t{1} << 30;
  // No value: libcurl's reading of the environment (http_proxy, https_proxy,
  // no_proxy). A value, even an empty one, replaces it.
  std::optional<URLSessionProxyConfiguration> connectionProxyDictionary;
  std::optional<std::string> sharedContainerIdentifier;
};

}  // namespace platform
