// Certificates made in memory for the trust tests: a CA, leaves it signed for
// given names and validity windows, and a self-signed leaf.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "platform/urlsession/security.h"

namespace platform::testcerts {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
};

inline std::shared_ptr<EVP_PKEY> makeKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` signed by issuer (self-signed when issuer is null).
inline SecCertificateRef makeCertificate(const std::string& cn, EVP_PKEY* key, X509* issuer,
                                         EVP_PKEY* issuerKey, bool isCA, const std::string& san,
                                         long notBeforeSeconds = -3600,
                                         long notAfterSeconds = 3600 * 24) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  addExtension(cert.get(), issuerCert, NID_basic_constraints,
               isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) addExtension(cert.get(), issuerCert, NID_subject_alt_name, san.c_str());
  if (!isCA) addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return SecCertificate::fromX509(cert.get());
}

struct Authority {
  std::shared_ptr<EVP_PKEY> key = makeKey();
  SecCertificateRef certificate =
      makeCertificate("Pexamo Test CA", key.get(), nullptr, nullptr, true, "");

  SecCertificateRef issue(const std::string& host, long notBefore = -3600,
                          long notAfter = 3600 * 24) const {
    const auto leafKey = makeKey();
    return makeCertificate(host, leafKey.get(), certificate->x509(), key.get(), false,
                           "DNS:" + host, notBefore, notAfter);
  }
};

}  // namespace platform::testcerts
