// Internal: which proxy a request goes through under a session's
// configuration, and how a proxy's authentication challenge is recognised.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/url.h"

namespace platform::detail {

// One request's proxy: the proxy's host and port, whether the request goes
// through a CONNECT tunnel (https) or in absolute form (http), and the
// proxy's type ("http" or "https", as protection spaces name it).
struct ProxyRoute {
  std::string host;
  int port = 0;
  bool tunnel = false;
  std::string type;

  // "http://host:port" for libcurl (IPv6 literals in brackets).
  std::string curlProxyString() const;
  // The space of a challenge from this proxy.
  URLProtectionSpace protectionSpace(std::optional<std::string> realm,
                                     std::string_view authenticationMethod) const;
  // Whether a credential given for `space` may answer this proxy.
  bool answers(const URLProtectionSpace& space) const;
};

// What the configuration says for `url`.
struct ProxyDecision {
  enum class Kind {
    environment,  // no setting: libcurl reads the environment
    direct,       // a setting without a proxy for this scheme
    proxy,        // through `route`
    unusable,     // the scheme's proxy is enabled but its host or port is not valid
  };
  Kind kind = Kind::environment;
  std::optional<ProxyRoute> route;
};
ProxyDecision proxyDecisionFor(const URLSessionConfiguration& configuration, const URL& url);

// Collects the head of each response libcurl reads on one hop (its debug
// stream sees CONNECT answers, which header callbacks are spared); the last
// head is what a refused CONNECT was answered with.
class ConnectHeadRecorder final {
 public:
  void onHeaderLine(std::string_view line);
  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  const std::string& version() const { return version_; }

 private:
  int status_ = 0;
  std::string version_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform::detail
