// Handles for certificates, keys, trust policies and server-trust objects, on
// OpenSSL 3. Certificates, keys and policies are immutable and shared; a trust
// object keeps its policies and anchors behind a lock, so it may be evaluated
// from any thread. Evaluation never switches verification off: the chain is
// checked against the system store (or the anchors set on the trust) under
// each policy in turn.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/urlsession/url_request.h"

struct x509_st;
struct evp_pkey_st;

namespace platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecCertificateExpired = -67818;
inline constexpr OSStatus errSecCertificateNotValidYet = -67819;
inline constexpr OSStatus errSecNotTrusted = -67843;
inline constexpr OSStatus errSecHostNameMismatch = -67602;
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

class SecKey;
using SecKeyRef = std::shared_ptr<const SecKey>;

class SecCertificate final {
 public:
  // None when the bytes are not one DER certificate.
  static std::shared_ptr<const SecCertificate> createWithData(const Bytes& der);
  static std::shared_ptr<const SecCertificate> createWithPEM(const std::string& pem);
  // Takes its own reference to the certificate.
  static std::shared_ptr<const SecCertificate> fromX509(x509_st* certificate);

  ~SecCertificate();
  SecCertificate(const SecCertificate&) = delete;
  SecCertificate& operator=(const SecCertificate&) = delete;

  const Bytes& data() const { return der_; }
  x509_st* x509() const { return cert_; }
  // The subject's common name, or the whole subject in one line.
  std::string subjectSummary() const;
  SecKeyRef publicKey() const;

  bool operator==(const SecCertificate& other) const { return der_ == other.der_; }

 private:
  SecCertificate(x509_st* cert, Bytes der);
  x509_st* cert_;
  Bytes der_;
};
using SecCertificateRef = std::shared_ptr<const SecCertificate>;

class SecKey final {
 public:
  // Takes its own reference to the key.
  static SecKeyRef fromEVP(evp_pkey_st* key);
  ~SecKey();
  SecKey(const SecKey&) = delete;
  SecKey& operator=(const SecKey&) = delete;

  evp_pkey_st* evp() const { return key_; }
  // The public key in SubjectPublicKeyInfo DER.
  Bytes publicKeyData() const;
  // Same key material (public parts).
  bool operator==(const SecKey& other) const;

 private:
  explicit SecKey(evp_pkey_st* key);
  evp_pkey_st* key_;
};

// A rule a trust is evaluated under.
class SecPolicy final {
 public:
  enum class Kind { ssl, basicX509, revocation };
  // Revocation option bits, as the platform numbers them.
  static constexpr unsigned long kRevocationOCSP = 1;
  static constexpr unsigned long kRevocationCRL = 2;
  static constexpr unsigned long kRevocationPreferCRL = 4;
  static constexpr unsigned long kRevocationRequirePositiveResponse = 8;
  static constexpr unsigned long kRevocationNetworkAccessDisabled = 16;

  static std::shared_ptr<const SecPolicy> ssl(bool server, std::optional<std::string> host);
  static std::shared_ptr<const SecPolicy> basicX509();
  static std::shared_ptr<const SecPolicy> revocation(unsigned long flags);

  Kind kind() const { return kind_; }
  bool server() const { return server_; }
  const std::optional<std::string>& host() const { return host_; }
  unsigned long revocationFlags() const { return flags_; }

  SecPolicy(Kind kind, bool server, std::optional<std::string> host, unsigned long flags)
      : kind_(kind), server_(server), host_(std::move(host)), flags_(flags) {}

 private:
  Kind kind_;
  bool server_;
  std::optional<std::string> host_;
  unsigned long flags_;
};
using SecPolicyRef = std::shared_ptr<const SecPolicy>;

// What went wrong in the last evaluation of a trust, in terms the URL-loading
// layer maps onto its error codes.
enum class TrustFailure { none, untrusted, expired, notYetValid, hostMismatch, other };

class SecTrust final {
 public:
  // `certificates` is the chain as the peer sent it, leaf first.
  static std::shared_ptr<SecTrust> create(std::vector<SecCertificateRef> certificates,
                                          std::vector<SecPolicyRef> policies);

  OSStatus setPolicies(std::vector<SecPolicyRef> policies);
  std::vector<SecPolicyRef> policies() const;
  // Makes these the only anchors (until setAnchorCertificatesOnly(false)).
  OSStatus setAnchorCertificates(std::vector<SecCertificateRef> anchors);
  OSStatus setAnchorCertificatesOnly(bool only);

  // True when the chain passes every policy; otherwise false with an error in
  // "NSOSStatusErrorDomain" naming the failure.
  bool evaluate(std::optional<Error>* error = nullptr);
  TrustFailure lastFailure() const;

  // The chain built by the last evaluation, else the certificates as given.
  std::vector<SecCertificateRef> certificateChain() const;
  // The leaf's public key.
  SecKeyRef key() const;

  SecTrust(std::vector<SecCertificateRef> certificates, std::vector<SecPolicyRef> policies);

 private:
  mutable std::mutex mutex_;
  std::vector<SecCertificateRef> certificates_;
  std::vector<SecPolicyRef> policies_;
  std::vector<SecCertificateRef> anchors_;
  bool anchorsOnly_ = false;
  std::vector<SecCertificateRef> evaluatedChain_;
  TrustFailure lastFailure_ = TrustFailure::none;
};
using SecTrustRef = std::shared_ptr<SecTrust>;

// A client certificate with its private key.
class SecIdentity final {
 public:
  // None when the key does not belong to the certificate.
  static std::shared_ptr<const SecIdentity> create(SecCertificateRef certificate,
                                                   SecKeyRef privateKey);
  const SecCertificateRef& certificate() const { return certificate_; }
  const SecKeyRef& privateKey() const { return key_; }

  SecIdentity(SecCertificateRef certificate, SecKeyRef key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}

 private:
  SecCertificateRef certificate_;
  SecKeyRef key_;
};
using SecIdentityRef = std::shared_ptr<const SecIdentity>;

// A private key from PEM text (client identities in tests and tools).
SecKeyRef secKeyFromPEM(const std::string& pem);

}  // namespace platform
