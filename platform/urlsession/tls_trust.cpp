// Server trust inside the TLS handshake: libcurl's SSL context hook installs
// a certificate-verification callback that asks the delegate and blocks the
// transfer thread until it answers (or a time limit passes).
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_exit.h"
#include "platform/urlsession/transfer.h"
#include "platform/urlsession/trust_wait.h"
#include "platform/urlsession/url_session.h"

namespace platform::detail {
namespace {

// Bridges OpenSSL's C callback to the member function; `user` is the Transfer that onSSLContext()
// registered.
int verifyTrampoline(X509_STORE_CTX* store, void* user) {
  return static_cast<Transfer*>(user)->onVerifyCertificate(store);
}

// Only the two date failures keep a code of their own; other causes are reported as an untrusted
// certificate.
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

// Turns the delegate's answer into a verdict. Cancelling fails at once, a server-trust credential
// accepts without evaluating the chain here, and the remaining dispositions leave the decision to
// the evaluation below.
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
      // Choosing a credential without supplying a server trust is a failure; it does not fall back
      // to default evaluation.
      out.failure = URLErrorCode::serverCertificateUntrusted;
      out.detail = "no server-trust credential was given";
      return out;
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
      break;
  }
  // The delegate received this same trust object in the challenge and could have changed its
  // policies, so default handling sets the host's TLS policy again before evaluating.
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
  // This replaces OpenSSL's own chain verification, so the callback's return value alone decides.
  // Both callbacks keep this Transfer as a raw pointer, which must stay valid while the context
  // can start a handshake.
  SSL_CTX_set_cert_verify_callback(context, verifyTrampoline, this);
  installClientCertificateCallback(context, this, &Transfer::handshakeContext);
}

// Gathers what a delegate question needs, for the server-trust and the client-certificate callback
// alike. It is called on each request, so the URL and time limit are those of the current hop.
HandshakeTrust Transfer::handshakeContext(void* transfer) {
  auto* self = static_cast<Transfer*>(transfer);
  // The question that follows waits for its answer: what the transfers have
  // delivered before it goes first.
  self->engine_.flushDeliveries();
  HandshakeTrust context;
  context.session = self->session_;
  context.task = self->task_;
  context.delegateQueue = self->engine_.delegateQueue();
  context.waits = &self->engine_.trustWaits();
  context.url = self->hop_ ? self->hop_->request.url : std::nullopt;
  // Once the task has finished there is nobody left to ask, so it counts as having no delegate.
  context.hasDelegate = self->hasDelegate_ && !self->finished_;
  const double requestLimit = self->hop_ && self->hop_->request.timeoutInterval > 0
                                  ? self->hop_->request.timeoutInterval
                                  : 60.0;
  // The smaller of the two limits applies, but never less than one second. A request limit of 30
  // with a configured 60 gives 30; an unset request limit counts as 60, and with a configured 0
  // the result is raised from 0 to 1.
  context.limitSeconds = std::max(
      1.0, std::min(requestLimit, self->engine_.configuration().timeoutIntervalForRequest));
  return context;
}

// Blocks the calling thread until the delegate answers, the wait is abandoned or the limit passes.
// The delegate queue must therefore be able to run while this thread waits, or the question can
// only time out.
HandshakeAnswer askInHandshake(const HandshakeTrust& context,
                               const URLAuthenticationChallenge& challenge) {
  HandshakeAnswer out;
  auto wait = std::make_shared<TrustWait>();
  // Registered before the question is queued and removed after the wait, so the entry covers the
  // whole time this thread is blocked.
  context.waits->add(context.task.get(), wait);
  auto session = context.session;
  auto task = context.task;
  // The block owns copies of all it uses: after a timeout this function returns, and the block or
  // a late answer may still run.
  context.delegateQueue->async([session, task, challenge, wait] {
    // Shared by all copies of the completion, so only the first answer counts, even when two
    // threads call it.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto complete = [wait, once](URLSessionAuthChallengeDisposition d,
                                 std::optional<URLCredential> c) {
      if (!once->exchange(true)) wait->answer(d, std::move(c));
    };
    auto delegate = session->delegate();
    // The delegate may have gone since the context was built. Answering here spares the handshake
    // from waiting out its limit.
    if (!delegate)
      return complete(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    delegate->didReceiveChallenge(*session, *task, challenge, complete);
  });
  out.outcome = wait->wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(context.limitSeconds)));
  context.waits->remove(context.task.get(), wait);
  // Without an answer the disposition and credential stay at their defaults, so callers must check
  // the outcome first.
  if (out.outcome == TrustWait::Outcome::answered) {
    std::lock_guard lock(wait->mutex);
    out.disposition = wait->disposition;
    out.credential = wait->credential;
  }
  return out;
}

TrustDecision evaluateHandshakeTrust(void* storeContext, const HandshakeTrust& context) {
  auto* store = static_cast<X509_STORE_CTX*>(storeContext);
  TrustDecision out;
  std::vector<SecCertificateRef> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) chain.push_back(SecCertificate::fromX509(leaf));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* c = sk_X509_value(untrusted, i);
      // The untrusted list usually repeats the leaf, which is already first in the chain: a leaf
      // and one intermediate give two entries, not three.
      if (!leaf || X509_cmp(c, leaf) != 0) chain.push_back(SecCertificate::fromX509(c));
    }
  }
  // Needs a URL in the context. onVerifyCertificate() turns away a missing hop, and startHop()
  // refuses a request without a URL before anything is attached.
  const std::string host = context.url->host().value_or("");
  const auto trust = SecTrust::create(chain, {SecPolicy::ssl(true, host)});
  if (!trust) {
    out.failure = URLErrorCode::secureConnectionFailed;
    out.detail = "the server sent no certificate";
    return out;
  }
  // Stands when there is no delegate, so the chain is then evaluated against the host.
  auto disposition = URLSessionAuthChallengeDisposition::performDefaultHandling;
  std::optional<URLCredential> credential;
  if (context.hasDelegate) {
    std::string scheme = context.url->scheme();
    if (scheme == "wss") scheme = "https";
    URLProtectionSpace space(host, context.url->effectivePort(), scheme, std::nullopt,
                             std::string(AuthenticationMethod::serverTrust), false, trust);
    URLAuthenticationChallenge challenge(space, std::nullopt, 0, nullptr, std::nullopt);
    const auto answer = askInHandshake(context, challenge);
    // An abandoned wait is reported as a cancellation, unlike a timeout, which is a failed secure
    // connection.
    if (answer.outcome == TrustWait::Outcome::abandoned) {
      out.failure = URLErrorCode::cancelled;
      out.detail = "cancelled while server trust was being decided";
      return out;
    }
    if (answer.outcome == TrustWait::Outcome::timedOut) {
      out.failure = URLErrorCode::secureConnectionFailed;
      out.detail = "server trust was not decided in time";
      return out;
    }
    disposition = answer.disposition;
    credential = answer.credential;
  }
  return decideServerTrust(trust, host, disposition, credential);
}

int Transfer::onVerifyCertificate(X509_STORE_CTX* store) {
  if (!hop_ || finished_) return 0;
  const auto decision = evaluateHandshakeTrust(store, handshakeContext(this));
  // Time spent waiting for the delegate is no silence of the server's.
  lastActivity_ = Clock::now();
  if (decision.accepted) return 1;
  // Returning 0 makes the handshake fail with a general libcurl error; hopFinished() reports the
  // cause stored here in its place.
  tlsFailure_ = decision.failure;
  tlsFailureDetail_ = decision.detail;
  return 0;
}

}  // namespace platform::detail
