// Server trust inside the TLS handshake: libcurl's SSL context hook installs
// a certificate-verification callback that asks the delegate and blocks the
// transfer thread until it answers (or a time limit passes).
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/urlsession/transfer.h"
#include "platform/urlsession/trust_wait.h"

namespace platform::detail {
namespace {

int verifyTrampoline(X509_STORE_CTX* store, void* user) {
  return static_cast<Transfer*>(user)->onVerifyCertificate(store);
}

URLErrorCode codeFor(TrustFailure failure) {
  switch (failure) {
    case TrustFailure::expired:
      return URLErrorCode::serverCertificateHasBadDate;
    case TrustFailure::notYetValid:
      return URLErrorCode::serverCertificateNotYetValid;
    default:
      return URLErrorCode::serverCertificateUntrusted;
  }
}

}  // namespace

TrustDecision decideServerTrust(const SecTrustRef& trust, const std::string& host,
                                URLSessionAuthChallengeDisposition disposition,
                                const std::optional<URLCredential>& credential) {
  TrustDecision out;
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
      out.failure = URLErrorCode::cancelled;
      out.detail = "server trust challenge cancelled";
      return out;
    case URLSessionAuthChallengeDisposition::useCredential:
      if (credential && credential->serverTrust()) {
        out.accepted = true;
        return out;
      }
      out.failure = URLErrorCode::serverCertificateUntrusted;
      out.detail = "no server-trust credential was given";
      return out;
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
      break;
  }
  trust->setPolicies({SecPolicy::ssl(true, host)});
  std::optional<Error> error;
  if (trust->evaluate(&error)) {
    out.accepted = true;
    return out;
  }
  out.failure = codeFor(trust->lastFailure());
  out.detail =
      error ? error->localizedDescription() : std::string("server trust evaluation failed");
  return out;
}

void Transfer::onSSLContext(void* sslContext) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // libcurl's own verification is off; ours runs instead and its verdict is
  // enforced by the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verifyTrampoline, this);
}

int Transfer::onVerifyCertificate(X509_STORE_CTX* store) {
  if (!hop_ || finished_) return 0;
  std::vector<SecCertificateRef> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) chain.push_back(SecCertificate::fromX509(leaf));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* c = sk_X509_value(untrusted, i);
      if (c != leaf && (!leaf || X509_cmp(c, leaf) != 0))
        chain.push_back(SecCertificate::fromX509(c));
    }
  }
  const URL& url = *hop_->request.url;
  const std::string host = url.host().value_or("");
  const auto trust = SecTrust::create(chain, {SecPolicy::ssl(true, host)});
  if (!trust) {
    tlsFailure_ = URLErrorCode::secureConnectionFailed;
    tlsFailureDetail_ = "the server sent no certificate";
    return 0;
  }
  URLSessionAuthChallengeDisposition disposition =
      URLSessionAuthChallengeDisposition::performDefaultHandling;
  std::optional<URLCredential> credential;
  if (hasDelegate_) {
    URLProtectionSpace space(host, url.effectivePort(), url.scheme(), std::nullopt,
                             std::string(AuthenticationMethod::serverTrust), false, trust);
    URLAuthenticationChallenge challenge(space, std::nullopt, 0, nullptr, std::nullopt);
    auto wait = std::make_shared<TrustWait>();
    engine_.trustWaits().add(task_.get(), wait);
    auto task = task_;
    post([task, challenge, wait](URLSession& session, URLSessionDelegate* delegate) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto complete = [wait, once](URLSessionAuthChallengeDisposition d,
                                   std::optional<URLCredential> c) {
        if (!once->exchange(true)) wait->answer(d, std::move(c));
      };
      if (!delegate)
        return complete(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
      delegate->didReceiveChallenge(session, *task, challenge, complete);
    });
    const double limit = std::max(
        1.0, std::min(hop_->request.timeoutInterval > 0 ? hop_->request.timeoutInterval : 60.0,
                      engine_.configuration().timeoutIntervalForRequest));
    const auto outcome = wait->wait(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)));
    engine_.trustWaits().remove(task_.get(), wait);
    lastActivity_ = Clock::now();
    if (outcome == TrustWait::Outcome::abandoned) {
      tlsFailure_ = URLErrorCode::cancelled;
      tlsFailureDetail_ = "cancelled while server trust was being decided";
      return 0;
    }
    if (outcome == TrustWait::Outcome::timedOut) {
      tlsFailure_ = URLErrorCode::secureConnectionFailed;
      tlsFailureDetail_ = "server trust was not decided in time";
      return 0;
    }
    std::lock_guard lock(wait->mutex);
    disposition = wait->disposition;
    credential = wait->credential;
  }
  const auto decision = decideServerTrust(trust, host, disposition, credential);
  if (decision.accepted) return 1;
  tlsFailure_ = decision.failure;
  tlsFailureDetail_ = decision.detail;
  return 0;
}

}  // namespace platform::detail
