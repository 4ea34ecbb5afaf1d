#include "platform/urlsession/proxy.h"

#include <arpa/inet.h>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/response_head.h"

namespace platform::detail {
namespace {

bool isIPv6Literal(const std::string& host) {
  in6_addr address{};
  return host.find(':') != std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Names and IPv4 literals only from letters, digits, '.', '-' and '_': the
// host becomes part of a URL handed to libcurl, so nothing in it may change
// where that URL points (no '@', '/', ':', spaces or controls).
bool isUsableHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (isIPv6Literal(host)) return true;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ProxyRoute::curlProxyString() const {
  const std::string shown = isIPv6Literal(host) ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(port);
}

URLProtectionSpace ProxyRoute::protectionSpace(std::optional<std::string> realm,
                                               std::string_view authenticationMethod) const {
  return URLProtectionSpace(host, port, type, std::move(realm), std::string(authenticationMethod),
                            true);
}

bool ProxyRoute::answers(const URLProtectionSpace& space) const {
  return space.isProxy() && equalsIgnoringCase(space.host(), host) && space.port() == port &&
         space.protocol() == type;
}

ProxyDecision proxyDecisionFor(const URLSessionConfiguration& configuration, const URL& url) {
  ProxyDecision decision;
  if (!configuration.connectionProxyDictionary) return decision;
  const auto& proxies = *configuration.connectionProxyDictionary;
  const bool https = url.scheme() == "https";
  const bool enabled = https ? proxies.httpsEnable : proxies.httpEnable;
  if (!enabled) {
    decision.kind = ProxyDecision::Kind::direct;
    return decision;
  }
  ProxyRoute route;
  route.host = https ? proxies.httpsProxy : proxies.httpProxy;
  route.port = https ? proxies.httpsPort : proxies.httpPort;
  route.tunnel = https;
  route.type = https ? std::string(ProxyType::https) : std::string(ProxyType::http);
  // An enabled proxy that cannot be used must not quietly become a direct
  // connection: the caller fails the request instead.
  if (!isUsableHost(route.host) || route.port < 1 || route.port > 65535) {
    decision.kind = ProxyDecision::Kind::unusable;
    return decision;
  }
  decision.kind = ProxyDecision::Kind::proxy;
  decision.route = std::move(route);
  return decision;
}

void ConnectHeadRecorder::onHeaderLine(std::string_view line) {
  readResponseHeadLine(line, {version_, status_, fields_});
}

}  // namespace platform::detail
