// The ready-made server-trust evaluators: default validation, revocation,
// pinned certificates, pinned public keys, a composite of others, and one
// that accepts everything.
//
// Each is immutable after construction and may be shared by sessions and
// threads. evaluate() returns when the trust is accepted and otherwise
// throws PNError (serverTrustEvaluationFailed) with the failing step's
// reason; it changes the trust's policies (and, for accepted self-signed
// pins, its anchors) as it goes. Pins are compared with the chain built from
// the server's leaf (server_trust_chain.h), never with whatever list of
// certificates the server sent.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "net/features/server_trust_bundle.h"
#include "net/features/server_trust_manager.h"
#include "net/features/trust_values.h"
#include "platform/urlsession/security.h"

namespace pneumatic {

// The chain is trusted by the system's anchors (the same as the URL-loading
// layer's default handling) and, when validateHost, names the host.
class DefaultTrustEvaluator final : public ServerTrustEvaluating {
 public:
  explicit DefaultTrustEvaluator(bool validateHost) : validateHost_(validateHost) {}
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override;
  bool validateHost() const { return validateHost_; }

 private:
  const bool validateHost_;
};

// As the default evaluator (each check optional), then no certificate of the
// chain is revoked, by OCSP or CRLs as the options say.
class RevocationTrustEvaluator final : public ServerTrustEvaluating {
 public:
  using Options = RevocationTrustEvaluatorOptions;

  explicit RevocationTrustEvaluator(bool performDefaultValidation = true, bool validateHost = true,
                                    Options options = {Options::useAnyAvailableMethod})
      : performDefaultValidation_(performDefaultValidation),
        validateHost_(validateHost),
        options_(options) {}
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override;

  bool performDefaultValidation() const { return performDefaultValidation_; }
  bool validateHost() const { return validateHost_; }
  Options options() const { return options_; }

 private:
  const bool performDefaultValidation_;
  const bool validateHost_;
  const Options options_;
};

// Some certificate of the server's chain (leaf, intermediate or root) is
// byte for byte one of `certificates`. With acceptSelfSignedCertificates the
// pinned certificates become the chain's only anchors first.
class PinnedCertificatesTrustEvaluator final : public ServerTrustEvaluating {
 public:
  // Without certificates: those of the main bundle, read now.
  explicit PinnedCertificatesTrustEvaluator(
      std::vector<platform::SecCertificateRef> certificates = trust::bundleCertificates(),
      bool acceptSelfSignedCertificates = false, bool performDefaultValidation = true,
      bool validateHost = true);
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override;

  const std::vector<platform::SecCertificateRef>& certificates() const { return certificates_; }
  bool acceptSelfSignedCertificates() const { return acceptSelfSignedCertificates_; }
  bool performDefaultValidation() const { return performDefaultValidation_; }
  bool validateHost() const { return validateHost_; }

 private:
  const std::vector<platform::SecCertificateRef> certificates_;
  const bool acceptSelfSignedCertificates_;
  const bool performDefaultValidation_;
  const bool validateHost_;
};

// Some certificate of the server's chain carries one of `keys`.
class PublicKeysTrustEvaluator final : public ServerTrustEvaluating {
 public:
  // Without keys: those of the main bundle's certificates, read now.
  explicit PublicKeysTrustEvaluator(
      std::vector<platform::SecKeyRef> keys = trust::bundlePublicKeys(),
      bool performDefaultValidation = true, bool validateHost = true);
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override;

  const std::vector<platform::SecKeyRef>& keys() const { return keys_; }
  bool performDefaultValidation() const { return performDefaultValidation_; }
  bool validateHost() const { return validateHost_; }

 private:
  const std::vector<platform::SecKeyRef> keys_;
  const bool performDefaultValidation_;
  const bool validateHost_;
};

// Every member, in order; the first failure is the result. An empty list
// accepts.
class CompositeTrustEvaluator final : public ServerTrustEvaluating {
 public:
  explicit CompositeTrustEvaluator(
      std::vector<std::shared_ptr<const ServerTrustEvaluating>> evaluators)
      : evaluators_(std::move(evaluators)) {}
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override;
  const std::vector<std::shared_ptr<const ServerTrustEvaluating>>& evaluators() const {
    return evaluators_;
  }

 private:
  const std::vector<std::shared_ptr<const ServerTrustEvaluating>> evaluators_;
};

// Accepts every trust. For tests and development servers only: it turns off
// every check of who the server is.
class DisabledTrustEvaluator final : public ServerTrustEvaluating {
 public:
  DisabledTrustEvaluator() = default;
  void evaluate(const platform::SecTrustRef&, std::string_view) const override {}
};

// Set operations of the revocation options.
inline RevocationTrustEvaluatorOptions operator|(RevocationTrustEvaluatorOptions a,
                                                 RevocationTrustEvaluatorOptions b) {
  return {a.rawValue | b.rawValue};
}
inline RevocationTrustEvaluatorOptions operator&(RevocationTrustEvaluatorOptions a,
                                                 RevocationTrustEvaluatorOptions b) {
  return {a.rawValue & b.rawValue};
}
inline RevocationTrustEvaluatorOptions operator^(RevocationTrustEvaluatorOptions a,
                                                 RevocationTrustEvaluatorOptions b) {
  return {a.rawValue ^ b.rawValue};
}
inline bool isSubset(RevocationTrustEvaluatorOptions a, RevocationTrustEvaluatorOptions b) {
  return (a.rawValue & ~b.rawValue) == 0;
}
inline bool isDisjoint(RevocationTrustEvaluatorOptions a, RevocationTrustEvaluatorOptions b) {
  return (a.rawValue & b.rawValue) == 0;
}

}  // namespace pneumatic
