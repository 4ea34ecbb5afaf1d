// A certificate authority and certificates made for one test run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pexamo::test {

// A certificate and its private key, both PEM files.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

// Makes, with the openssl command, a test CA and certificates it signed (all
// P-256 keys, SHA-256 signatures):
//   localhost()  CN=localhost, subjectAltName DNS:localhost and IP:127.0.0.1,
//                for servers (extendedKeyUsage serverAuth)
//   wrongHost()  CN=wrong.example, subjectAltName DNS:wrong.example only
//   expired()    like localhost(), but valid only in January 2020
//   client()     CN=Pexamo Test Client, for client authentication
// Nothing is trusted anywhere until a test installs caPem()/caDer() itself.
// The files live in a private temporary folder removed on destruction. Throws
// PeerStartError from the constructor. Immutable afterwards: any thread may
// read it.
class TestCertificates final {
 public:
  TestCertificates();
  // The process-wide set, made on first use.
  static std::shared_ptr<const TestCertificates> shared();

  const std::filesystem::path& caCertificate() const { return ca_.certificate; }
  const std::filesystem::path& caPrivateKey() const { return ca_.privateKey; }
  // The CA certificate as PEM text and as DER bytes, for trust anchors.
  const std::string& caPem() const { return caPem_; }
  const std::vector<std::uint8_t>& caDer() const { return caDer_; }

  const CertificateFiles& localhost() const { return localhost_; }
  const CertificateFiles& wrongHost() const { return wrongHost_; }
  const CertificateFiles& expired() const { return expired_; }
  const CertificateFiles& client() const { return client_; }

  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  TempDir dir_;
  CertificateFiles ca_;
  CertificateFiles localhost_;
  CertificateFiles wrongHost_;
  CertificateFiles expired_;
  CertificateFiles client_;
  std::string caPem_;
  std::vector<std::uint8_t> caDer_;
};

// The DER bytes of the first certificate in PEM text; empty when there is none.
std::vector<std::uint8_t> pemCertificateToDer(std::string_view pem);

}  // namespace pexamo::test
