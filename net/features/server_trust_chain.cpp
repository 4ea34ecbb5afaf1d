#include "net/features/server_trust_chain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "platform/crypto/openssl_exit.h"

namespace pneumatic::trust {
namespace {

struct CtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Stack = std::unique_ptr<STACK_OF(X509), StackDeleter>;

// The system's anchors, loaded once from OpenSSL's default locations (which
// honour SSL_CERT_FILE and SSL_CERT_DIR), as the URL-loading layer loads them.
X509_STORE* systemStore() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

// Errors that mean a link of the chain is not what it claims: the issuer's
// key does not verify the signature, or is too weak to mean anything.
bool breaksALink(int error) {
  switch (error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
#ifdef X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
#endif
#ifdef X509_V_ERR_NO_ISSUER_PUBLIC_KEY
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
#endif
#ifdef X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
#endif
#ifdef X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY
    case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
#endif
      return true;
    default:
      return false;
  }
}

// Building is all we want here: trust, dates, names and purposes are the
// validations' business. Only a broken link stops the walk.
int keepBuilding(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  return breaksALink(X509_STORE_CTX_get_error(ctx)) ? 0 : 1;
}

}  // namespace

std::vector<platform::SecCertificateRef> buildChain(
    const platform::SecCertificateRef& leaf,
    const std::vector<platform::SecCertificateRef>& intermediates,
    const std::vector<platform::SecCertificateRef>& anchors) {
  if (!leaf) return {};
  // The stacks outlive the context, which only borrows them.
  Stack untrusted(sk_X509_new_null());
  Stack trusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, CtxDeleter> ctx(X509_STORE_CTX_new());
  X509_STORE* store = systemStore();
  if (!untrusted || !trusted || !ctx || !store) return {leaf};
  for (const auto& certificate : intermediates) {
    if (!certificate) continue;
    X509_up_ref(certificate->x509());
    sk_X509_push(untrusted.get(), certificate->x509());
  }
  for (const auto& certificate : anchors) {
    if (!certificate) continue;
    X509_up_ref(certificate->x509());
    sk_X509_push(trusted.get(), certificate->x509());
  }
  if (X509_STORE_CTX_init(ctx.get(), store, leaf->x509(), untrusted.get()) != 1) return {leaf};
  if (!anchors.empty()) X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
  X509_STORE_CTX_set_verify_cb(ctx.get(), keepBuilding);

  if (X509_verify_cert(ctx.get()) != 1) return {leaf};
  std::vector<platform::SecCertificateRef> chain;
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; built && i < sk_X509_num(built); ++i) {
    chain.push_back(platform::SecCertificate::fromX509(sk_X509_value(built, i)));
  }
  if (chain.empty()) return {leaf};
  return chain;
}

std::vector<platform::SecCertificateRef> builtCertificateChain(
    const platform::SecTrust& trust, const std::vector<platform::SecCertificateRef>& anchors) {
  // As sent, or as the last successful evaluation built it: either way the
  // leaf comes first and the rest only helps.
  const auto certificates = trust.certificateChain();
  if (certificates.empty()) return {};
  const std::vector<platform::SecCertificateRef> helpers(certificates.begin() + 1,
                                                         certificates.end());
  return buildChain(certificates.front(), helpers, anchors);
}

}  // namespace pneumatic::trust
