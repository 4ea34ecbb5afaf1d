/*
 * Turns raw CRL or OCSP bytes into a good, revoked or unknown verdict for one certificate, and
 * pulls out of a certificate the URLs where such answers can be fetched. Both verdict functions
 * run as a ladder of parsing, signature, date and coverage checks, and a rung that fails returns
 * unknown, so good and revoked come only from an answer that passed them. The bytes from
 * makeOCSPRequest go back into statusFromOCSP for the nonce comparison, so a caller keeps them
 * until the response arrives.
 */
#include "net/features/revocation_responses.h"

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>

#include "platform/crypto/openssl_exit.h"

namespace pneumatic::revocation {
namespace {

// The free function is part of the type, so the deleter has no state and the many early returns
// below release what they hold.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using CRL = Owned<X509_CRL, X509_CRL_free>;
using OCSPResponse = Owned<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OCSPRequest = Owned<OCSP_REQUEST, OCSP_REQUEST_free>;
using OCSPBasic = Owned<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OCSPCertID = Owned<OCSP_CERTID, OCSP_CERTID_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using Bio = Owned<BIO, BIO_free_all>;
using IssuingPoint = Owned<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;

// Drops one reference on each certificate as well as freeing the stack, so whatever is pushed must
// bring a reference of its own.
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct DistPointsDeleter {
  void operator()(STACK_OF(DIST_POINT) * s) const { sk_DIST_POINT_pop_free(s, DIST_POINT_free); }
};
// X509_get1_ocsp hands out a stack of copied strings, and X509_email_free is the matching release
// for the stack and its strings.
struct StringsDeleter {
  void operator()(STACK_OF(OPENSSL_STRING) * s) const { X509_email_free(s); }
};

// Clock skew we forgive between us and whoever signed the answer.
constexpr long kLeewaySeconds = 300;
// Certificates rarely name more; more would only multiply our fetches.
constexpr std::size_t kMaximumURLs = 4;

// The decoders take a long and BIO_new_mem_buf an int, and long is 32 bits on some platforms.
// Staying within int keeps both casts lossless: with a 32-bit int, 2147483647 bytes pass and one
// more is refused.
bool fitsInt(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

CRL readCRL(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !fitsInt(bytes.size())) return nullptr;
  // d2i advances the pointer it is given, so it gets a copy and bytes.data() still marks the start
  // for the PEM attempt.
  const unsigned char* p = bytes.data();
  CRL crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
  if (crl) return crl;
  // The BIO reads the caller's bytes in place, so it must not outlive the span.
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return nullptr;
  return CRL(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
}

// -1: t is before `when`, 1: after, 0: cannot tell.
int compareTime(const ASN1_TIME* t, std::time_t when) {
  if (!t) return 0;
  // Equal times count as before (-1). A time that cannot be parsed gives 0, the same as a null
  // one.
  return X509_cmp_time(t, &when);
}

// With now at 1000000, thisUpdate may be as late as 1000300 and nextUpdate must be later than
// 999700. A missing thisUpdate fails, while a missing nextUpdate is accepted as an answer with no
// stated end.
bool isCurrent(const ASN1_TIME* thisUpdate, const ASN1_TIME* nextUpdate, std::time_t now) {
  // Issued no later than a little after now, and not yet superseded.
  if (compareTime(thisUpdate, now + kLeewaySeconds) != -1) return false;
  // Testing for exactly 1 makes an unreadable date (0) fail too.
  if (nextUpdate && compareTime(nextUpdate, now - kLeewaySeconds) != 1) return false;
  return true;
}

bool isHTTPURL(const std::string& url) {
  std::string scheme;
  for (const char c : url) {
    if (c == ':') break;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return (scheme == "http" || scheme == "https") && url.size() > scheme.size() + 3 &&
         url.compare(scheme.size(), 3, "://") == 0;
}

bool hasControlBytes(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without the cast. The bound 0x21 refuses the space as well.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

CertificateStatus statusFromCRL(std::span<const std::uint8_t> bytes,
                                const platform::SecCertificate& certificate,
                                const platform::SecCertificate& issuer, std::time_t now) {
  const CRL crl = readCRL(bytes);
  if (!crl) return CertificateStatus::unknown;
  X509* cert = certificate.x509();
  X509* issuerCert = issuer.x509();

  // Signed by the certificate's issuer, with a key that may sign lists.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0 ||
      X509_NAME_cmp(X509_get_subject_name(issuerCert), X509_get_issuer_name(cert)) != 0) {
    return CertificateStatus::unknown;
  }
  // OpenSSL reports all bits set when the issuer has no key usage extension, so such an issuer
  // passes.
  if ((X509_get_key_usage(issuerCert) & KU_CRL_SIGN) == 0) return CertificateStatus::unknown;
  EVP_PKEY* key = X509_get0_pubkey(issuerCert);
  // The names compared above are only text; this ties the list to the issuer's key. Only 1 is a
  // valid signature, as errors may be negative.
  if (!key || X509_CRL_verify(crl.get(), key) != 1) return CertificateStatus::unknown;
  if (!isCurrent(X509_CRL_get0_lastUpdate(crl.get()), X509_CRL_get0_nextUpdate(crl.get()), now)) {
    return CertificateStatus::unknown;
  }

  // Only a complete, direct list speaks for every certificate of its issuer.
  if (X509_CRL_get_ext_by_NID(crl.get(), NID_delta_crl, -1) >= 0) {
    return CertificateStatus::unknown;
  }
  // Tells apart the reasons for a null result below: -1 means the extension is absent, -2 that it
  // occurs more than once, 0 or 1 that it was found but did not decode.
  int critical = 0;
  IssuingPoint point(static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl.get(), NID_issuing_distribution_point, &critical, nullptr)));
  if (point) {
    // A list limited to user certificates says nothing about a CA, and the reverse, so a missing
    // serial there must not be read as good.
    const bool isCA = X509_check_ca(cert) != 0;
    if (point->indirectCRL || point->onlysomereasons || point->onlyattr ||
        (point->onlyuser && isCA) || (point->onlyCA && !isCA)) {
      return CertificateStatus::unknown;
    }
  } else if (critical != -1) {
    return CertificateStatus::unknown;  // present but unreadable
  }

  X509_REVOKED* entry = nullptr;
  // Gives 1 for a listed serial, 0 for an unlisted one and 2 for an entry marked as removed from
  // the list; the last two both become good. The entry belongs to the CRL and is not freed here.
  const int found = X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(cert));
  return found == 1 ? CertificateStatus::revoked : CertificateStatus::good;
}

Bytes makeOCSPRequest(const platform::SecCertificate& certificate,
                      const platform::SecCertificate& issuer) {
  OCSPRequest request(OCSP_REQUEST_new());
  if (!request) return {};
  // Held raw because a successful add0 passes ownership to the request; only the failure path
  // below frees it.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate.x509(), issuer.x509());
  if (!id) return {};
  if (!OCSP_request_add0_id(request.get(), id)) {
    OCSP_CERTID_free(id);
    return {};
  }
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  if (OCSP_request_add1_nonce(request.get(), nonce, sizeof nonce) != 1) return {};
  // The first call only measures. The second writes into the buffer and advances its pointer,
  // hence the separate p.
  const int length = i2d_OCSP_REQUEST(request.get(), nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* p = out.data();
  i2d_OCSP_REQUEST(request.get(), &p);
  return out;
}

CertificateStatus statusFromOCSP(std::span<const std::uint8_t> responseBytes,
                                 std::span<const std::uint8_t> requestBytes,
                                 const platform::SecCertificate& certificate,
                                 const platform::SecCertificate& issuer, std::time_t now) {
  if (responseBytes.empty() || !fitsInt(responseBytes.size())) return CertificateStatus::unknown;
  const unsigned char* p = responseBytes.data();
  OCSPResponse response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(responseBytes.size())));
  // This outer status is not signed. A responder that reports an error sends no answer to examine.
  if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return CertificateStatus::unknown;
  }
  OCSPBasic basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return CertificateStatus::unknown;

  // Without a readable request this step is skipped. A response that leaves out the nonce gives a
  // negative result and goes on to the checks below; only a differing one is refused.
  if (!requestBytes.empty() && fitsInt(requestBytes.size())) {
    const unsigned char* q = requestBytes.data();
    OCSPRequest request(d2i_OCSP_REQUEST(nullptr, &q, static_cast<long>(requestBytes.size())));
    // 0: both carry a nonce and they differ, an answer to another request.
    if (request && OCSP_check_nonce(request.get(), basic.get()) == 0) {
      return CertificateStatus::unknown;
    }
  }

  // The issuer is the one anchor: the answer is signed by it or by a
  // responder it issued for OCSP signing.
  Store store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), CertStackDeleter> issuers(sk_X509_new_null());
  if (!store || !issuers) return CertificateStatus::unknown;
  X509_STORE_add_cert(store.get(), issuer.x509());
  // Lets the chain end at the issuer even when it is an intermediate and not self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The stack's deleter will drop a reference, so one is added first; otherwise the caller's
  // certificate could be freed too early.
  X509_up_ref(issuer.x509());
  sk_X509_push(issuers.get(), issuer.x509());
  if (OCSP_basic_verify(basic.get(), issuers.get(), store.get(), 0) <= 0) {
    return CertificateStatus::unknown;
  }

  // Must use the same digest as makeOCSPRequest, since ids made with different digests do not
  // match.
  OCSPCertID id(OCSP_cert_to_id(EVP_sha1(), certificate.x509(), issuer.x509()));
  if (!id) return CertificateStatus::unknown;
  int status = V_OCSP_CERTSTATUS_UNKNOWN;
  int reason = 0;
  // These three are set to point into basic and must not be freed.
  ASN1_GENERALIZEDTIME* revokedAt = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, &thisUpdate,
                            &nextUpdate) != 1) {
    return CertificateStatus::unknown;
  }
  if (!isCurrent(thisUpdate, nextUpdate, now)) return CertificateStatus::unknown;
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      return CertificateStatus::good;
    case V_OCSP_CERTSTATUS_REVOKED:
      return CertificateStatus::revoked;
    default:
      return CertificateStatus::unknown;
  }
}

std::vector<std::string> crlDistributionPoints(const platform::SecCertificate& certificate) {
  std::vector<std::string> urls;
  std::unique_ptr<STACK_OF(DIST_POINT), DistPointsDeleter> points(
      static_cast<STACK_OF(DIST_POINT)*>(
          X509_get_ext_d2i(certificate.x509(), NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return urls;
  // The limit counts accepted URLs, so a skipped name uses no slot: one ldap name followed by four
  // http ones still yields four.
  for (int i = 0; i < sk_DIST_POINT_num(points.get()) && urls.size() < kMaximumURLs; ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // Lists for some reasons only, or kept by another issuer, are not complete.
    if (!point->distpoint || point->distpoint->type != 0 || point->reasons || point->CRLissuer) {
      continue;
    }
    // Type 0, required above, is what makes fullname the valid member of this union.
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names) && urls.size() < kMaximumURLs; ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      // Taking the explicit length keeps an embedded NUL in the string, where hasControlBytes
      // finds it.
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<std::size_t>(ASN1_STRING_length(uri)));
      if (isHTTPURL(url) && !hasControlBytes(url)) urls.push_back(std::move(url));
    }
  }
  return urls;
}

std::vector<std::string> ocspResponders(const platform::SecCertificate& certificate) {
  std::vector<std::string> urls;
  std::unique_ptr<STACK_OF(OPENSSL_STRING), StringsDeleter> list(
      X509_get1_ocsp(certificate.x509()));
  if (!list) return urls;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list.get()) && urls.size() < kMaximumURLs; ++i) {
    // Copies the text, so the result outlives the list.
    std::string url(sk_OPENSSL_STRING_value(list.get(), i));
    if (isHTTPURL(url) && !hasControlBytes(url)) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace pneumatic::revocation
