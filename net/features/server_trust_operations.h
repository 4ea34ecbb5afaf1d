// The trust operations the server-trust evaluators share, also open to
// callers: policies, applying and evaluating them, anchors, chains, keys.
//
// Every failure is thrown as PNError (serverTrustEvaluationFailed) with its
// reason. Each check replaces the trust's policies with its own one;
// anchors set by pinAnchorCertificates stay for later checks. Functions are
// thread-safe; a trust object belongs to one evaluation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/features/server_trust_manager.h"
#include "net/features/trust_values.h"
#include "platform/urlsession/security.h"

namespace pneumatic::trust {

using platform::SecCertificateRef;
using platform::SecKeyRef;
using platform::SecPolicyRef;
using platform::SecTrustRef;

// An SSL server policy without a host name, made once per process.
SecPolicyRef defaultSSLPolicy();
// A new SSL server policy for `host`.
SecPolicyRef hostSSLPolicy(std::string_view host);
// A revocation policy for the options; throws revocationPolicyCreationFailed
// for option bits this platform does not know.
SecPolicyRef revocationPolicy(RevocationTrustEvaluatorOptions options);

// Makes `policy` the trust's only policy; throws policyApplicationFailed.
const SecTrustRef& applyPolicy(const SecTrustRef& trust, const SecPolicyRef& policy);
// Evaluates the trust under its policies; throws trustEvaluationFailed with
// the evaluation's error. A trust whose policies are all revocation policies
// has its chain checked for revocation (OCSP and CRLs fetched on the calling
// thread); any other goes through the platform's evaluation, the same as the
// URL-loading layer's default handling.
void evaluateTrust(const SecTrustRef& trust);
void validateTrust(const SecTrustRef& trust, const SecPolicyRef& policy);
void checkHost(const SecTrustRef& trust, std::string_view host);
void checkDefault(const SecTrustRef& trust);
// The certificates become the trust's only anchors; throws
// settingAnchorCertificatesFailed.
void pinAnchorCertificates(const SecTrustRef& trust,
                           const std::vector<SecCertificateRef>& certificates);

// The chain built from the trust's leaf (see server_trust_chain.h); with
// `anchors`, ending only at those.
std::vector<SecCertificateRef> certificateChain(const SecTrustRef& trust,
                                                const std::vector<SecCertificateRef>& anchors = {});
std::vector<std::vector<std::uint8_t>> certificateData(
    const std::vector<SecCertificateRef>& certificates);
// The certificate's public key, or none.
SecKeyRef publicKeyOfCertificate(const SecCertificateRef& certificate);
// The keys of those that have one, in order.
std::vector<SecKeyRef> publicKeysOfCertificates(const std::vector<SecCertificateRef>& certificates);
std::vector<SecKeyRef> publicKeysOfTrust(const SecTrustRef& trust);

// Each evaluator in order; the first error stops the walk and is rethrown.
void evaluateAll(const std::vector<std::shared_ptr<const ServerTrustEvaluating>>& evaluators,
                 const SecTrustRef& trust, std::string_view host);

}  // namespace pneumatic::trust
