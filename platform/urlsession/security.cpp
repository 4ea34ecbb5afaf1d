/*
 * Wraps OpenSSL certificates and keys in shared handles and checks a peer's chain against trust
 * policies. Each certificate or key handle owns one OpenSSL reference, taken by its factory and
 * released by its destructor, so handles can outlive the objects they came from. A SecTrust is
 * given its policies and anchors first; evaluate then verifies under one policy after another and
 * stops at the first failure. It records the failure and the built chain, which lastFailure and
 * certificateChain read later under the same mutex.
 */
#include "platform/urlsession/security.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/crypto/openssl_exit.h"
#include "platform/foundation/value.h"

namespace platform {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackDeleter {
  // Frees the stack and one reference to each certificate in it, so whoever pushes a certificate
  // must take a reference first.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The system's trust anchors, loaded once: OpenSSL's default locations (which
// honour SSL_CERT_FILE and SSL_CERT_DIR).
X509_STORE* systemStore() {
  // The language makes this first-use setup thread-safe. The store is never freed, so evaluate can
  // borrow the pointer without owning it.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

// Codes without a case of their own, such as an unknown issuer, count as untrusted.
TrustFailure failureOf(int verifyError) {
  switch (verifyError) {
    case X509_V_OK:
      return TrustFailure::none;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TrustFailure::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TrustFailure::notYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TrustFailure::hostMismatch;
    default:
      return TrustFailure::untrusted;
  }
}

// Both untrusted and other end in the default: an expired certificate gives -67818, a missing
// revocation answer the general -67843.
OSStatus statusOf(TrustFailure failure) {
  switch (failure) {
    case TrustFailure::none:
      return errSecSuccess;
    case TrustFailure::expired:
      return errSecCertificateExpired;
    case TrustFailure::notYetValid:
      return errSecCertificateNotValidYet;
    case TrustFailure::hostMismatch:
      return errSecHostNameMismatch;
    default:
      return errSecNotTrusted;
  }
}

Bytes derOf(X509* cert) {
  // The first call, without a buffer, only measures the encoding; the second one writes it.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
  // buffer's start.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

// ---- SecCertificate

SecCertificate::SecCertificate(X509* cert, Bytes der) : cert_(cert), der_(std::move(der)) {}
SecCertificate::~SecCertificate() {
  X509_free(cert_);
}

std::shared_ptr<const SecCertificate> SecCertificate::createWithData(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return nullptr;
  // d2i_X509 leaves p just after the certificate. If 900 bytes of a 904-byte input were consumed,
  // the 4 left over make it invalid.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return std::shared_ptr<const SecCertificate>(new SecCertificate(cert, der));
}

std::shared_ptr<const SecCertificate> SecCertificate::createWithPEM(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return nullptr;
  // PEM input is encoded to DER again, so that equality, which compares DER bytes, also works
  // between handles from different factories. Only the first certificate in the text is read.
  return std::shared_ptr<const SecCertificate>(new SecCertificate(cert, derOf(cert)));
}

std::shared_ptr<const SecCertificate> SecCertificate::fromX509(X509* certificate) {
  if (!certificate) return nullptr;
  // The caller keeps its own reference; this extra one is what the destructor releases.
  X509_up_ref(certificate);
  return std::shared_ptr<const SecCertificate>(new SecCertificate(certificate, derOf(certificate)));
}

std::string SecCertificate::subjectSummary() const {
  const X509_NAME* name = X509_get_subject_name(cert_);
  char cn[256] = {};
  // An absent or empty common name gives no positive length and falls through to the whole
  // subject. Names over 255 bytes are cut to fit the buffer.
  if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0) return cn;
  char* line = X509_NAME_oneline(name, nullptr, 0);
  std::string out = line ? line : "";
  // With a null buffer X509_NAME_oneline allocates the text itself, so it has to be released here,
  // after the copy.
  OPENSSL_free(line);
  return out;
}

SecKeyRef SecCertificate::publicKey() const {
  // The get0 call only lends the key; fromEVP adds a reference, so the result stays valid after
  // the certificate is gone.
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  return key ? SecKey::fromEVP(key) : nullptr;
}

// ---- SecKey

SecKey::SecKey(EVP_PKEY* key) : key_(key) {}
SecKey::~SecKey() {
  EVP_PKEY_free(key_);
}

SecKeyRef SecKey::fromEVP(EVP_PKEY* key) {
  if (!key) return nullptr;
  EVP_PKEY_up_ref(key);
  return SecKeyRef(new SecKey(key));
}

Bytes SecKey::publicKeyData() const {
  const int len = i2d_PUBKEY(key_, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key_, &p);
  return out;
}

bool SecKey::operator==(const SecKey& other) const {
  // EVP_PKEY_eq returns negative values for differing or unsupported key types, so its result must
  // be compared with 1 and not used as a boolean.
  return EVP_PKEY_eq(key_, other.key_) == 1;
}

SecKeyRef secKeyFromPEM(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return nullptr;
  auto ref = SecKey::fromEVP(key);
  // Reading the PEM gave one reference and fromEVP added a second; dropping the first leaves the
  // handle as sole owner.
  EVP_PKEY_free(key);
  return ref;
}

// ---- SecPolicy

SecPolicyRef SecPolicy::ssl(bool server, std::optional<std::string> host) {
  return std::make_shared<const SecPolicy>(Kind::ssl, server, std::move(host), 0);
}
SecPolicyRef SecPolicy::basicX509() {
  return std::make_shared<const SecPolicy>(Kind::basicX509, false, std::nullopt, 0);
}
SecPolicyRef SecPolicy::revocation(unsigned long flags) {
  return std::make_shared<const SecPolicy>(Kind::revocation, false, std::nullopt, flags);
}

// ---- SecIdentity

std::shared_ptr<const SecIdentity> SecIdentity::create(SecCertificateRef certificate,
                                                       SecKeyRef privateKey) {
  if (!certificate || !privateKey) return nullptr;
  // Compares the certificate's public key with that of the private key, so a mismatched pair is
  // caught here and not during a handshake.
  if (X509_check_private_key(certificate->x509(), privateKey->evp()) != 1) return nullptr;
  return std::make_shared<const SecIdentity>(std::move(certificate), std::move(privateKey));
}

// ---- SecTrust

SecTrust::SecTrust(std::vector<SecCertificateRef> certificates, std::vector<SecPolicyRef> policies)
    : certificates_(std::move(certificates)), policies_(std::move(policies)) {}

SecTrustRef SecTrust::create(std::vector<SecCertificateRef> certificates,
                             std::vector<SecPolicyRef> policies) {
  // evaluate and key both use the first certificate without a check, so an empty list must not get
  // past this point.
  if (certificates.empty()) return nullptr;
  return std::make_shared<SecTrust>(std::move(certificates), std::move(policies));
}

OSStatus SecTrust::setPolicies(std::vector<SecPolicyRef> policies) {
  for (const auto& p : policies) {
    // One null entry rejects the whole list before anything is stored, and the previous policies
    // stay in force.
    if (!p) return errSecParam;
  }
  std::lock_guard lock(mutex_);
  policies_ = std::move(policies);
  return errSecSuccess;
}

std::vector<SecPolicyRef> SecTrust::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

OSStatus SecTrust::setAnchorCertificates(std::vector<SecCertificateRef> anchors) {
  std::lock_guard lock(mutex_);
  anchors_ = std::move(anchors);
  // To use the anchors in addition to the system's, call setAnchorCertificatesOnly(false) after
  // this; a call made before it is overridden.
  anchorsOnly_ = true;
  return errSecSuccess;
}

OSStatus SecTrust::setAnchorCertificatesOnly(bool only) {
  std::lock_guard lock(mutex_);
  anchorsOnly_ = only;
  return errSecSuccess;
}

bool SecTrust::evaluate(std::optional<Error>* error) {
  // Held for the whole verification, so other callers wait. The mutex is not recursive: code in
  // here must read the members directly and not through the locking accessors.
  std::lock_guard lock(mutex_);
  std::unique_ptr<X509_STORE, StoreDeleter> anchorStore;
  X509_STORE* store = systemStore();
  // A private store is built whenever the system store alone is not wanted. With anchors only and
  // an empty anchor list it stays empty, and no chain can verify against it.
  if (anchorsOnly_ || !anchors_.empty()) {
    anchorStore.reset(X509_STORE_new());
    if (!anchorsOnly_) X509_STORE_set_default_paths(anchorStore.get());
    for (const auto& a : anchors_) X509_STORE_add_cert(anchorStore.get(), a->x509());
    store = anchorStore.get();
  }
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  // Starts at 1 because the leaf is passed to the context separately. The rest only help to build
  // a path and are not trusted for being sent.
  for (std::size_t i = 1; i < certificates_.size(); ++i) {
    X509_up_ref(certificates_[i]->x509());
    sk_X509_push(untrusted.get(), certificates_[i]->x509());
  }

  // With no policy the platform checks the chain alone (basic X.509).
  std::vector<SecPolicyRef> policies = policies_;
  if (policies.empty()) policies.push_back(SecPolicy::basicX509());

  TrustFailure failure = TrustFailure::none;
  std::string reason;
  for (const auto& policy : policies) {
    if (policy->kind() == SecPolicy::Kind::revocation) {
      // No revocation responses are fetched here; only a caller who insists on
      // a positive answer is refused.
      if (policy->revocationFlags() & SecPolicy::kRevocationRequirePositiveResponse) {
        failure = TrustFailure::other;
        reason = "no positive revocation response";
        break;
      }
      continue;
    }
    // A new context for each policy keeps one policy's purpose and host from carrying over to the
    // next. It also goes away before the store and stack it borrows.
    std::unique_ptr<X509_STORE_CTX, CtxDeleter> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store, certificates_.front()->x509(), untrusted.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (policy->kind() == SecPolicy::Kind::ssl) {
      X509_STORE_CTX_set_purpose(
          ctx.get(), policy->server() ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
      if (policy->host()) {
        const std::string& host = *policy->host();
        const bool isAddress = host.find(':') != std::string::npos ||
                               host.find_first_not_of("0123456789.") == std::string::npos;
        if (isAddress) {
          X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
      }
    }
    const int ok = X509_verify_cert(ctx.get());
    if (ok == 1) {
      // Cleared first, so that a second passing policy replaces the chain and does not append to
      // it.
      evaluatedChain_.clear();
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        // The chain belongs to the context; fromX509 takes references that outlast it.
        evaluatedChain_.push_back(SecCertificate::fromX509(sk_X509_value(chain, i)));
      }
      continue;
    }
    const int code = X509_STORE_CTX_get_error(ctx.get());
    failure = failureOf(code);
    reason = X509_verify_cert_error_string(code);
    break;
  }
  // Stored on success too, so a pass resets the failure of an earlier evaluation.
  lastFailure_ = failure;
  if (failure == TrustFailure::none) return true;
  // Written only on failure; after a pass the caller's error keeps its old value.
  if (error) {
    *error = Error::make(std::string(kOSStatusErrorDomain), statusOf(failure),
                         "\xe2\x80\x9c" + certificates_.front()->subjectSummary() +
                             "\xe2\x80\x9d certificate is not trusted: " + reason);
  }
  return false;
}

TrustFailure SecTrust::lastFailure() const {
  std::lock_guard lock(mutex_);
  // Also none before the first evaluation, so this value alone does not show that the trust has
  // passed.
  return lastFailure_;
}

std::vector<SecCertificateRef> SecTrust::certificateChain() const {
  std::lock_guard lock(mutex_);
  // Until a policy has passed verification there is no built chain, and the peer's own list is
  // returned.
  return evaluatedChain_.empty() ? certificates_ : evaluatedChain_;
}

SecKeyRef SecTrust::key() const {
  std::lock_guard lock(mutex_);
  return certificates_.front()->publicKey();
}

}  // namespace platform
