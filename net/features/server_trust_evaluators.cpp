/*
 * Accepts or rejects a server's trust through steps that throw on failure, so returning is
 * acceptance. The steps act on the same trust object, and policies or anchors set by one affect
 * those after it, which makes their order part of the behaviour. The pinning evaluators refuse an
 * empty pin list first, then run the optional chain and host checks, and compare pins last.
 */
#include "net/features/server_trust_evaluators.h"

#include <algorithm>

#include "net/core/pn_error.h"
#include "net/features/server_trust_operations.h"

namespace pneumatic {
namespace {

using TrustReason = PNError::ServerTrustFailureReason;

// For failures that need no more than a kind; the pin mismatches below fill in the host, trust and
// both sides themselves.
[[noreturn]] void failTrust(TrustReason::Kind kind) {
  TrustReason reason{};
  reason.kind = kind;
  throw PNError::serverTrustEvaluationFailed(std::move(reason));
}

}  // namespace

void DefaultTrustEvaluator::evaluate(const platform::SecTrustRef& trust,
                                     std::string_view host) const {
  // The host goes first here, so a trust that would fail both checks is reported as a host
  // failure; the evaluators below check the chain first.
  if (validateHost_) trust::checkHost(trust, host);
  trust::checkDefault(trust);
}

void RevocationTrustEvaluator::evaluate(const platform::SecTrustRef& trust,
                                        std::string_view host) const {
  if (performDefaultValidation_) trust::checkDefault(trust);
  if (validateHost_) trust::checkHost(trust, host);
  const auto policy = trust::revocationPolicy(options_);
  // The checks above ran before this policy was set, so the trust has to be evaluated again
  // afterwards. This part runs even when both flags are off.
  trust::applyPolicy(trust, policy);
  trust::evaluateTrust(trust);
}

PinnedCertificatesTrustEvaluator::PinnedCertificatesTrustEvaluator(
    std::vector<platform::SecCertificateRef> certificates, bool acceptSelfSignedCertificates,
    bool performDefaultValidation, bool validateHost)
    : certificates_(std::move(certificates)),
      acceptSelfSignedCertificates_(acceptSelfSignedCertificates),
      performDefaultValidation_(performDefaultValidation),
      validateHost_(validateHost) {}

void PinnedCertificatesTrustEvaluator::evaluate(const platform::SecTrustRef& trust,
                                                std::string_view host) const {
  // Gives an empty pin list its own reason, distinct from a server that matches no pin.
  if (certificates_.empty()) failTrust(TrustReason::Kind::noCertificatesFound);
  // Must precede checkDefault, which would otherwise judge a self-signed server by the system's
  // anchors.
  if (acceptSelfSignedCertificates_) trust::pinAnchorCertificates(trust, certificates_);
  if (performDefaultValidation_) trust::checkDefault(trust);
  if (validateHost_) trust::checkHost(trust, host);

  // Pinned anchors are where the chain may end; otherwise the system's are.
  const auto chain = trust::certificateChain(
      trust,
      acceptSelfSignedCertificates_ ? certificates_ : std::vector<platform::SecCertificateRef>{});
  // A handful of certificates on each side: comparing every pair is cheapest.
  const auto serverData = trust::certificateData(chain);
  // One match anywhere in the chain is enough, so a replacement certificate can be pinned beside
  // the current one.
  for (const auto& pinned : trust::certificateData(certificates_)) {
    if (std::find(serverData.begin(), serverData.end(), pinned) != serverData.end()) return;
  }
  TrustReason reason{};
  reason.kind = TrustReason::Kind::certificatePinningFailed;
  reason.host = std::string(host);
  reason.trust = trust;
  reason.pinnedCertificates = certificates_;
  reason.serverCertificates = chain;
  throw PNError::serverTrustEvaluationFailed(std::move(reason));
}

PublicKeysTrustEvaluator::PublicKeysTrustEvaluator(std::vector<platform::SecKeyRef> keys,
                                                   bool performDefaultValidation, bool validateHost)
    : keys_(std::move(keys)),
      performDefaultValidation_(performDefaultValidation),
      validateHost_(validateHost) {}

void PublicKeysTrustEvaluator::evaluate(const platform::SecTrustRef& trust,
                                        std::string_view host) const {
  if (keys_.empty()) failTrust(TrustReason::Kind::noPublicKeysFound);
  if (performDefaultValidation_) trust::checkDefault(trust);
  if (validateHost_) trust::checkHost(trust, host);

  const auto serverKeys = trust::publicKeysOfTrust(trust);
  for (const auto& serverKey : serverKeys) {
    for (const auto& pinned : keys_) {
      // Null references on either side are skipped, and the keys themselves are compared, not
      // their pointers.
      if (pinned && serverKey && *serverKey == *pinned) return;
    }
  }
  TrustReason reason{};
  reason.kind = TrustReason::Kind::publicKeyPinningFailed;
  reason.host = std::string(host);
  reason.trust = trust;
  reason.pinnedKeys = keys_;
  reason.serverKeys = serverKeys;
  throw PNError::serverTrustEvaluationFailed(std::move(reason));
}

void CompositeTrustEvaluator::evaluate(const platform::SecTrustRef& trust,
                                       std::string_view host) const {
  // A composite is itself an evaluator, so composites can be nested.
  trust::evaluateAll(evaluators_, trust, host);
}

}  // namespace pneumatic
