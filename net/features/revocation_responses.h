// What revocation answers say: a certificate revocation list or an OCSP
// response, read from outside bytes and checked against the certificate and
// its issuer. Pure functions of their inputs (no network); any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "platform/urlsession/security.h"

namespace pneumatic::revocation {

using Bytes = std::vector<std::uint8_t>;

// good and revoked are answers; unknown is no answer (unreadable, not signed
// by the issuer, out of date, about something else, or "unknown" itself).
enum class CertificateStatus { good, revoked, unknown };

// The status of `certificate` by a CRL (DER, or PEM text) that `issuer` must
// have signed and that must be current at `now`. Indirect, partial and delta
// lists are not used (unknown).
CertificateStatus statusFromCRL(std::span<const std::uint8_t> crl,
                                const platform::SecCertificate& certificate,
                                const platform::SecCertificate& issuer, std::time_t now);

// An OCSP request (DER) for the certificate, with a fresh random nonce.
// Empty when it cannot be made.
Bytes makeOCSPRequest(const platform::SecCertificate& certificate,
                      const platform::SecCertificate& issuer);

// The status of `certificate` by an OCSP response (DER) to `request`: the
// issuer, or a responder it delegated OCSP signing to, must have signed it;
// it must be current at `now`; a nonce in it must be the request's.
CertificateStatus statusFromOCSP(std::span<const std::uint8_t> response,
                                 std::span<const std::uint8_t> request,
                                 const platform::SecCertificate& certificate,
                                 const platform::SecCertificate& issuer, std::time_t now);

// The http(s) URLs of the certificate's CRL distribution points and of its
// OCSP responders (authority information access), in order, at most four of
// each.
std::vector<std::string> crlDistributionPoints(const platform::SecCertificate& certificate);
std::vector<std::string> ocspResponders(const platform::SecCertificate& certificate);

}  // namespace pneumatic::revocation
