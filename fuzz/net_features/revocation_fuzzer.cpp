// Arbitrary bytes as revocation answers for a fixed certificate and issuer:
// as an OCSP response, as a CRL (DER or PEM), and, when they parse as a CRL,
// re-signed by the issuer so that the checks after the signature are reached
// too. Nothing may crash; a CRL the issuer did not sign never decides.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/features/revocation_responses.h"

namespace {

using pneumatic::revocation::CertificateStatus;

bool isHTTP(const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https";
}

struct World {
  EVP_PKEY* issuerKey = nullptr;
  platform::SecCertificateRef issuer;
  platform::SecCertificateRef leaf;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* makeCertificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                      long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  addExtension(cert, issuer ? issuer : cert, NID_basic_constraints,
               isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

const World& world() {
  static const World w = [] {
    World out;
    out.issuerKey = EVP_EC_gen("P-256");
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    X509* ca = makeCertificate("Fuzz CA", out.issuerKey, nullptr, nullptr, true, 1);
    X509* leaf = makeCertificate("fuzz.example", leafKey, ca, out.issuerKey, false, 4242);
    out.issuer = platform::SecCertificate::fromX509(ca);
    out.leaf = platform::SecCertificate::fromX509(leaf);
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
    return out;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = world();
  const std::span<const std::uint8_t> bytes(data, size);
  const std::time_t now = std::time(nullptr);

  // Random bytes are never a CRL the issuer signed.
  if (pneumatic::revocation::statusFromCRL(bytes, *w.leaf, *w.issuer, now) !=
      CertificateStatus::unknown) {
    std::abort();
  }
  pneumatic::revocation::statusFromOCSP(bytes, {}, *w.leaf, *w.issuer, now);
  pneumatic::revocation::statusFromOCSP(bytes, bytes, *w.leaf, *w.issuer, now);

  // The same list, signed by the issuer: whatever it holds, no crash.
  const unsigned char* p = data;
  if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(size))) {
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(w.issuer->x509()));
    if (X509_CRL_sign(crl, w.issuerKey, EVP_sha256()) > 0) {
      const int length = i2d_X509_CRL(crl, nullptr);
      if (length > 0) {
        std::vector<std::uint8_t> signedCRL(static_cast<std::size_t>(length));
        unsigned char* out = signedCRL.data();
        i2d_X509_CRL(crl, &out);
        pneumatic::revocation::statusFromCRL(signedCRL, *w.leaf, *w.issuer, now);
      }
    }
    X509_CRL_free(crl);
  }

  // As a certificate: the revocation addresses it names.
  if (const auto certificate =
          platform::SecCertificate::createWithData(std::vector<std::uint8_t>(data, data + size))) {
    for (const auto& url : pneumatic::revocation::crlDistributionPoints(*certificate)) {
      if (!isHTTP(url)) std::abort();
    }
    for (const auto& url : pneumatic::revocation::ocspResponders(*certificate)) {
      if (!isHTTP(url)) std::abort();
    }
  }
  return 0;
}
