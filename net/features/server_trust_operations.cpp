/*
 * Puts policies on a server's trust, evaluates it, and reports failures as one PNError whose
 * reason names the step that failed. The combined checks run in a fixed order: make a policy, set
 * it on the trust, then evaluate. The order matters because evaluateTrust reads the policies back
 * from the trust and chooses between revocation checking and the platform's evaluation by their
 * kinds. The trust is thus the state that successive calls share. The chain and key helpers answer
 * missing input with null or empty results instead of an error.
 */
#include "net/features/server_trust_operations.h"

#include <algorithm>
#include <ctime>

#include "net/core/pn_error.h"
#include "net/features/revocation_checker.h"
#include "net/features/server_trust_chain.h"
#include "platform/runtime/no_destructor.h"

namespace pneumatic::trust {
namespace {

using TrustReason = PNError::ServerTrustFailureReason;
using platform::SecPolicy;

// The five bits add up to 31. An option missing from this mask is refused by revocationPolicy, so
// a new one has to be added here too.
constexpr std::uint64_t kKnownRevocationBits =
    RevocationTrustEvaluatorOptions::ocspMethod | RevocationTrustEvaluatorOptions::crlMethod |
    RevocationTrustEvaluatorOptions::preferCRL |
    RevocationTrustEvaluatorOptions::requirePositiveResponse |
    RevocationTrustEvaluatorOptions::networkAccessDisabled;

[[noreturn]] void throwTrustFailure(TrustReason reason) {
  throw PNError::serverTrustEvaluationFailed(std::move(reason));
}

TrustReason reasonOf(TrustReason::Kind kind) {
  TrustReason reason{};
  reason.kind = kind;
  return reason;
}

// Callers pass no error when there was no platform evaluation to produce one, as with a null
// trust.
[[noreturn]] void failEvaluation(std::optional<platform::Error> error) {
  TrustReason reason = reasonOf(TrustReason::Kind::trustEvaluationFailed);
  reason.error = std::move(error);
  throwTrustFailure(std::move(reason));
}

// The platform's evaluation fetches no revocation answers; this does.
void checkRevocationPolicies(const SecTrustRef& trust, const std::vector<SecPolicyRef>& policies) {
  // Dereferences the trust, so the caller must have ruled out null. The chain is built once and
  // serves all the policies.
  const auto chain = builtCertificateChain(*trust);
  for (const auto& policy : policies) {
    const auto result =
        revocation::checkRevocation(chain, policy->revocationFlags(),
                                    revocation::defaultRevocationFetcher(), std::time(nullptr));
    // The first policy that fails ends the loop by throwing; later ones are not checked.
    if (!result.passed) {
      failEvaluation(platform::Error::make(std::string(platform::kOSStatusErrorDomain),
                                           result.status, result.message));
    }
  }
}

}  // namespace

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
SecPolicyRef defaultSSLPolicy() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls still make
  // one policy.
  static const platform::NoDestructor<SecPolicyRef> policy(SecPolicy::ssl(true, std::nullopt));
  return policy.get();
}

SecPolicyRef hostSSLPolicy(std::string_view host) {
  return SecPolicy::ssl(true, std::string(host));
}

SecPolicyRef revocationPolicy(RevocationTrustEvaluatorOptions options) {
  // Rejects unknown bits before the platform sees them: 33 is 32 + 1, and 32 lies outside the
  // mask, so it throws, while 3 (OCSP and CRL) passes.
  if ((options.rawValue & ~kKnownRevocationBits) != 0) {
    throwTrustFailure(reasonOf(TrustReason::Kind::revocationPolicyCreationFailed));
  }
  // The value is at most 31 here, so the cast loses nothing even where unsigned long has 32 bits.
  auto policy = SecPolicy::revocation(static_cast<unsigned long>(options.rawValue));
  if (!policy) throwTrustFailure(reasonOf(TrustReason::Kind::revocationPolicyCreationFailed));
  return policy;
}

const SecTrustRef& applyPolicy(const SecTrustRef& trust, const SecPolicyRef& policy) {
  // A null trust is reported as a parameter error through the same failure path as a refused
  // policy, and is never dereferenced.
  const platform::OSStatus status = trust ? trust->setPolicies({policy}) : platform::errSecParam;
  if (status != platform::errSecSuccess) {
    TrustReason reason = reasonOf(TrustReason::Kind::policyApplicationFailed);
    reason.trust = trust;
    reason.policy = policy;
    reason.status = status;
    throwTrustFailure(std::move(reason));
  }
  return trust;
}

void evaluateTrust(const SecTrustRef& trust) {
  if (!trust) failEvaluation(std::nullopt);
  const auto policies = trust->policies();
  // The empty test is needed because all_of is true for an empty list; a trust without policies
  // must go to the platform's evaluation. One policy of another kind in the list sends it there as
  // well.
  const bool revocationOnly =
      !policies.empty() && std::all_of(policies.begin(), policies.end(), [](const auto& p) {
        return p->kind() == SecPolicy::Kind::revocation;
      });
  if (revocationOnly) {
    checkRevocationPolicies(trust, policies);
    return;
  }
  std::optional<platform::Error> error;
  if (!trust->evaluate(&error)) failEvaluation(std::move(error));
}

// The policy stays on the trust afterwards, so a later evaluateTrust call uses it until another
// check replaces it.
void validateTrust(const SecTrustRef& trust, const SecPolicyRef& policy) {
  applyPolicy(trust, policy);
  evaluateTrust(trust);
}

void checkHost(const SecTrustRef& trust, std::string_view host) {
  validateTrust(trust, hostSSLPolicy(host));
}

void checkDefault(const SecTrustRef& trust) {
  validateTrust(trust, defaultSSLPolicy());
}

void pinAnchorCertificates(const SecTrustRef& trust,
                           const std::vector<SecCertificateRef>& certificates) {
  platform::OSStatus status =
      trust ? trust->setAnchorCertificates(certificates) : platform::errSecParam;
  // Runs only after the anchors were set, which also proves the trust is not null. If this second
  // step fails, the anchors from the first remain on the trust.
  if (status == platform::errSecSuccess) status = trust->setAnchorCertificatesOnly(true);
  if (status != platform::errSecSuccess) {
    TrustReason reason = reasonOf(TrustReason::Kind::settingAnchorCertificatesFailed);
    reason.status = status;
    reason.certificates = certificates;
    throwTrustFailure(std::move(reason));
  }
}

std::vector<SecCertificateRef> certificateChain(const SecTrustRef& trust,
                                                const std::vector<SecCertificateRef>& anchors) {
  if (!trust) return {};
  return builtCertificateChain(*trust, anchors);
}

std::vector<std::vector<std::uint8_t>> certificateData(
    const std::vector<SecCertificateRef>& certificates) {
  std::vector<std::vector<std::uint8_t>> data;
  data.reserve(certificates.size());
  for (const auto& certificate : certificates) {
    // Null entries are skipped, so positions in the result may differ from those in the input.
    if (certificate) data.push_back(certificate->data());
  }
  return data;
}

SecKeyRef publicKeyOfCertificate(const SecCertificateRef& certificate) {
  if (!certificate) return nullptr;
  // A temporary trust over this one certificate serves only to extract the key; it is never
  // evaluated here.
  const auto trust = platform::SecTrust::create({certificate}, {SecPolicy::basicX509()});
  if (!trust) return nullptr;
  return trust->key();
}

std::vector<SecKeyRef> publicKeysOfCertificates(
    const std::vector<SecCertificateRef>& certificates) {
  std::vector<SecKeyRef> keys;
  for (const auto& certificate : certificates) {
    if (auto key = publicKeyOfCertificate(certificate)) keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<SecKeyRef> publicKeysOfTrust(const SecTrustRef& trust) {
  return publicKeysOfCertificates(certificateChain(trust));
}

void evaluateAll(const std::vector<std::shared_ptr<const ServerTrustEvaluating>>& evaluators,
                 const SecTrustRef& trust, std::string_view host) {
  // Null entries are skipped, and an empty list returns without any check. The evaluators share
  // one trust, so each starts with the policies and anchors its predecessors left.
  for (const auto& evaluator : evaluators) {
    if (evaluator) evaluator->evaluate(trust, host);
  }
}

}  // namespace pneumatic::trust
