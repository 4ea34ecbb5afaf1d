// Client certificates: when a server asks for one during the handshake, the
// delegate is asked (NSURLAuthenticationMethodClientCertificate) and the
// identity it gives is presented. Default handling presents none.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/openssl_exit.h"
#include "platform/urlsession/trust_wait.h"
#include "platform/urlsession/url_session.h"

namespace platform::detail {
namespace {

// Holds the means to build a handshake context rather than a ready one, so a certificate request
// sees the owner's state at that moment. The owner is a raw pointer and must outlive the
// handshakes made with the SSL context.
struct ClientCertificateHook {
  void* owner;
  HandshakeTrust (*contextOf)(void* owner);
};

// OpenSSL calls this for the slot when an SSL context is freed; a context without a hook passes
// null, which the unique_ptr ignores.
void freeHook(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<ClientCertificateHook> owned(static_cast<ClientCertificateHook*>(pointer));
}

// The static registers the slot once per process, so storing and looking up use the same index.
int freeingHookIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHook);
  return index;
}

int clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  const auto* hook =
      static_cast<ClientCertificateHook*>(SSL_CTX_get_ex_data(context, freeingHookIndex()));
  if (!hook) return 0;
  const HandshakeTrust trust = hook->contextOf(hook->owner);
  if (!trust.hasDelegate || !trust.url) return 0;
  std::string scheme = trust.url->scheme();
  // A WebSocket's question carries the same scheme as an https request to that host.
  if (scheme == "wss") scheme = "https";
  URLProtectionSpace space(trust.url->host().value_or(""), trust.url->effectivePort(), scheme,
                           std::nullopt, std::string(AuthenticationMethod::clientCertificate));
  const auto answer = askInHandshake(
      trust, URLAuthenticationChallenge(space, std::nullopt, 0, nullptr, std::nullopt));
  // A timeout or an abandoned wait ends here too, as does a credential that holds no identity.
  if (answer.outcome != TrustWait::Outcome::answered ||
      answer.disposition != URLSessionAuthChallengeDisposition::useCredential ||
      !answer.credential || !answer.credential->identity()) {
    return 0;  // no certificate: the server decides
  }
  const auto& identity = answer.credential->identity();
  // OpenSSL releases the certificate and key it is given, so each needs a reference of its own;
  // without it the identity's objects would be freed while still in use.
  X509_up_ref(identity->certificate()->x509());
  EVP_PKEY_up_ref(identity->privateKey()->evp());
  *certificate = identity->certificate()->x509();
  *key = identity->privateKey()->evp();
  return 1;
}

}  // namespace

void installClientCertificateCallback(void* sslContext, void* owner,
                                      HandshakeTrust (*contextOf)(void* owner)) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // Owned by the SSL context, freed with it.
  SSL_CTX_set_ex_data(
      context, freeingHookIndex(),
      std::make_unique<ClientCertificateHook>(ClientCertificateHook{owner, contextOf}).release());
  SSL_CTX_set_client_cert_cb(context, clientCertificateCallback);
}

}  // namespace platform::detail
