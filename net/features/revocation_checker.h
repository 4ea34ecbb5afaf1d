// Revocation checking of a certificate chain: each certificate below the
// chain's anchor is looked up through OCSP (its authority information
// access) or its CRL distribution points, in the order the options ask for.
//
// A revoked certificate always fails the check. A certificate whose status
// stays unknown (no responder or list, unreachable, unusable answer, network
// use disabled) fails it only when a positive response is required.
// Stateless: nothing is cached. Any thread; fetches block the caller.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "net/features/revocation_fetch.h"
#include "platform/urlsession/security.h"

namespace pneumatic::revocation {

// The platform's statuses for the two failures.
inline constexpr platform::OSStatus errSecCertificateRevoked = -67820;
inline constexpr platform::OSStatus errSecIncompleteCertRevocationCheck = -67635;

struct RevocationCheckResult {
  bool passed = true;
  platform::OSStatus status = platform::errSecSuccess;
  std::string message;  // why it failed; empty when it passed
};

// `chain` starts with the leaf, each certificate followed by its issuer (as
// trust::buildChain makes it). `flags` are the revocation policy's option
// bits (SecPolicy::kRevocation...).
RevocationCheckResult checkRevocation(const std::vector<platform::SecCertificateRef>& chain,
                                      unsigned long flags, const RevocationFetcher& fetcher,
                                      std::time_t now);

}  // namespace pneumatic::revocation
