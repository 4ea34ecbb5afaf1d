/*
 * Walks a certificate chain from the leaf upwards and asks for the revocation status of each
 * certificate that has an issuer above it. The flags are first turned into an ordered list of
 * methods, and statusBy() runs one method over the URLs found in the certificate. An unknown
 * status means "try the next source" at both levels, so the first definite answer wins. Fetching
 * goes through the caller's fetcher, and the time to judge answers by is passed in as well.
 */
#include "net/features/revocation_checker.h"

#include <openssl/x509.h>

#include "net/features/revocation_responses.h"
#include "platform/crypto/openssl_exit.h"

namespace pneumatic::revocation {
namespace {

using platform::SecPolicy;

enum class Method { ocsp, crl };

bool isSelfIssued(const platform::SecCertificate& certificate) {
  X509* cert = certificate.x509();
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

std::string quotedName(const platform::SecCertificate& certificate) {
  return "\xe2\x80\x9c" + certificate.subjectSummary() + "\xe2\x80\x9d";
}

// A failed fetch and an unusable answer are treated alike: the loop moves to the next URL, and
// unknown is returned only when none of them settled the status.
CertificateStatus statusBy(Method method, const platform::SecCertificate& certificate,
                           const platform::SecCertificate& issuer, const RevocationFetcher& fetcher,
                           std::time_t now) {
  if (method == Method::crl) {
    for (const auto& url : crlDistributionPoints(certificate)) {
      const auto body = fetcher.get(url);
      if (!body) continue;
      const auto status = statusFromCRL(*body, certificate, issuer, now);
      if (status != CertificateStatus::unknown) return status;
    }
    return CertificateStatus::unknown;
  }
  for (const auto& url : ocspResponders(certificate)) {
    const auto request = makeOCSPRequest(certificate, issuer);
    // The request depends on the certificate pair and not on the URL, so an empty one ends the
    // OCSP attempt for this certificate.
    if (request.empty()) return CertificateStatus::unknown;
    const auto body = fetcher.postOCSP(url, request);
    if (!body) continue;
    // The request goes along with the body, so the answer is judged against the very request that
    // was sent.
    const auto status = statusFromOCSP(*body, request, certificate, issuer, now);
    if (status != CertificateStatus::unknown) return status;
  }
  return CertificateStatus::unknown;
}

}  // namespace

RevocationCheckResult checkRevocation(const std::vector<platform::SecCertificateRef>& chain,
                                      unsigned long flags, const RevocationFetcher& fetcher,
                                      std::time_t now) {
  std::vector<Method> methods;
  const bool ocsp = flags & SecPolicy::kRevocationOCSP;
  const bool crl = flags & SecPolicy::kRevocationCRL;
  // This bit changes the order only and enables nothing. With neither the OCSP nor the CRL bit
  // set, the list stays empty and each status remains unknown.
  if (flags & SecPolicy::kRevocationPreferCRL) {
    if (crl) methods.push_back(Method::crl);
    if (ocsp) methods.push_back(Method::ocsp);
  } else {
    if (ocsp) methods.push_back(Method::ocsp);
    if (crl) methods.push_back(Method::crl);
  }
  const bool network = !(flags & SecPolicy::kRevocationNetworkAccessDisabled);
  const bool requirePositive = flags & SecPolicy::kRevocationRequirePositiveResponse;

  RevocationCheckResult result;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& certificate = chain[i];
    if (!certificate) continue;
    const bool isTop = i + 1 == chain.size();
    // The anchor at the top speaks for itself; nothing can revoke it.
    if (isTop && isSelfIssued(*certificate)) break;

    CertificateStatus status = CertificateStatus::unknown;
    // The issuer is needed for a lookup, so a top certificate that is not self-issued stays
    // unknown. In a chain of leaf, intermediate and root, the first two are looked up and the root
    // ends the loop.
    if (!isTop && network) {
      for (const Method method : methods) {
        status = statusBy(method, *certificate, *chain[i + 1], fetcher, now);
        if (status != CertificateStatus::unknown) break;
      }
    }
    if (status == CertificateStatus::revoked) {
      return {false, errSecCertificateRevoked,
              quotedName(*certificate) + " certificate is revoked"};
    }
    // Testing result.passed keeps the first undetermined certificate, the one nearest the leaf, in
    // the message.
    if (status == CertificateStatus::unknown && requirePositive && result.passed) {
      result = {false, errSecIncompleteCertRevocationCheck,
                "the revocation status of the " + quotedName(*certificate) +
                    " certificate could not be determined"};
      // Go on: a revoked certificate further up is the stronger answer.
    }
  }
  return result;
}

}  // namespace pneumatic::revocation
