// The proxy's part in a transfer: the hop's proxy options, the proxy's own
// authentication challenges (407 from a forwarding proxy, or a refused
// CONNECT), and the proxy credential that answers them.
#include <curl/curl.h>

#include <cstring>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/transfer.h"

namespace platform::detail {
namespace {

int debugTrampoline(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN || user == nullptr) return 0;
  auto* recorder = static_cast<ConnectHeadRecorder*>(user);
  std::string_view rest(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    recorder->onHeaderLine(line);
    rest.remove_prefix(line.size());
  }
  return 0;
}

}  // namespace

bool Transfer::applyProxy(void* handle) {
  CURL* h = static_cast<CURL*>(handle);
  proxyRoute_.reset();
  connectHead_.reset();
  proxyCredentialSent_ = false;
  const URL& url = *hop_->request.url;
  const auto decision = proxyDecisionFor(engine_.configuration(), url);
  switch (decision.kind) {
    case ProxyDecision::Kind::environment:
      // A reused handle may still name the direct route of its last hop.
      curl_easy_setopt(h, CURLOPT_PROXY, static_cast<const char*>(nullptr));
      return true;
    case ProxyDecision::Kind::direct:
      // An empty proxy also keeps libcurl from taking one from the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      return true;
    case ProxyDecision::Kind::unusable:
      fail(URLErrorCode::cannotConnectToHost, "the session's proxy has no usable host or port");
      return false;
    case ProxyDecision::Kind::proxy:
      break;
  }
  const ProxyRoute& route = *decision.route;
  curl_easy_setopt(h, CURLOPT_PROXY, route.curlProxyString().c_str());
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The configured proxy applies to every host of its scheme (no_proxy from
  // the environment included).
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, route.tunnel ? 1L : 0L);
  if (route.tunnel) {
    // The answer to CONNECT is not the origin's response: the header
    // callback never sees it, and the debug stream records it instead.
    connectHead_ = std::make_unique<ConnectHeadRecorder>();
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugTrampoline);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, connectHead_.get());
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  if (proxyCredential_ && proxyCredential_->origin == url.origin() &&
      route.answers(proxyCredential_->space)) {
    const auto& credential = proxyCredential_->credential;
    const bool digest =
        proxyCredential_->space.authenticationMethod() == AuthenticationMethod::httpDigest;
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, credential.user()->c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, credential.password().value_or("").c_str());
    proxyCredentialSent_ = true;
  }
  proxyRoute_ = route;
  return true;
}

bool Transfer::isProxyChallenge() const {
  return proxyRoute_ && !proxyRoute_->tunnel && hop_ && hop_->response &&
         hop_->response->value("Proxy-Authenticate");
}

bool Transfer::handleRefusedTunnel() {
  if (!hop_ || !hop_->handle || !proxyRoute_ || !proxyRoute_->tunnel) return false;
  long code = 0;
  curl_easy_getinfo(static_cast<CURL*>(hop_->handle), CURLINFO_HTTP_CONNECTCODE, &code);
  if (code == 0 || (code >= 200 && code < 300)) return false;
  const bool challenged = code == 407 && connectHead_ && connectHead_->status() == 407;
  if (challenged) {
    hop_->status = 407;
    hop_->statusLineVersion = connectHead_->version();
    hop_->fields = connectHead_->fields();
    hop_->heldBody.clear();
    hop_->response = std::make_shared<const HTTPURLResponse>(
        *hop_->request.url, 407,
        hop_->statusLineVersion.empty() ? "HTTP/1.1" : hop_->statusLineVersion, hop_->fields);
    if (hop_->response->value("Proxy-Authenticate")) {
      hop_->kind = HopKind::challenge;
      handleChallenge();
      return true;
    }
  }
  if (code == 407) {
    fail(URLErrorCode::userAuthenticationRequired, "the proxy requires authentication");
  } else {
    fail(URLErrorCode::cannotConnectToHost,
         "the proxy refused the tunnel with status " + std::to_string(code));
  }
  return true;
}

void Transfer::challengeUnanswered(bool proxy) {
  if (proxy && proxyRoute_ && proxyRoute_->tunnel) {
    return fail(URLErrorCode::userAuthenticationRequired, "the proxy requires authentication");
  }
  becomeFinal(true);
}

void Transfer::rememberProxyCredential() {
  const auto& storage = engine_.configuration().urlCredentialStorage;
  if (!proxyCredentialSent_ || !proxyCredential_ || !storage) return;
  if (proxyCredential_->credential.persistence() == URLCredentialPersistence::none) return;
  storage->setCredential(proxyCredential_->credential, proxyCredential_->space);
}

}  // namespace platform::detail
