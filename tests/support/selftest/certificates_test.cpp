/*
 * Checks generated test certificates from outside, by running the openssl command on their files
 * and comparing its exit codes and output. Two tests read the shared set and leave it unchanged.
 * The last builds a set of its own, because it has to see that set destroyed.
 */
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

// Checks a certificate with the openssl command against the test CA.
CommandResult verify(const TestCertificates& certs, const CertificateFiles& files,
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"openssl", "verify", "-CAfile", certs.caCertificate().string()};
  // Options must come before the certificate, as openssl stops reading options at the first file
  // name. The first case below runs: openssl verify -CAfile CA -verify_hostname localhost -purpose
  // sslserver CERT.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(files.certificate.string());
  return runCommand(argv);
}

TEST(TestCertificatesTest, ServerCertificatesNameTheRightHosts) {
  const auto certs = TestCertificates::shared();
  EXPECT_EQ(TestCertificates::shared(), certs);

  struct Case {
    // Refers into the set, so `certs` has to outlive the table.
    const CertificateFiles& files;
    std::vector<std::string> checks;
    bool valid;
  };
  const Case cases[] = {
      {certs->localhost(), {"-verify_hostname", "localhost", "-purpose", "sslserver"}, true},
      {certs->localhost(), {"-verify_ip", "127.0.0.1"}, true},
      {certs->localhost(), {"-verify_hostname", "wrong.example"}, false},
      {certs->wrongHost(), {"-verify_hostname", "wrong.example"}, true},
      {certs->wrongHost(), {"-verify_hostname", "localhost"}, false},
      {certs->wrongHost(), {"-verify_ip", "127.0.0.1"}, false},
      {certs->expired(), {"-verify_hostname", "localhost"}, false},
      {certs->client(), {"-purpose", "sslclient"}, true},
      {certs->client(), {"-purpose", "sslserver"}, false},
  };
  for (const auto& c : cases) {
    const auto result = verify(*certs, c.files, c.checks);
    EXPECT_EQ(result.exitCode == 0, c.valid)
        << c.files.certificate << " " << c.checks.front() << " " << c.checks.back() << "\n"
        << result.stdoutText << result.stderrText;
  }
  // The expired certificate fails for its dates, not for anything else.
  const auto expired = verify(*certs, certs->expired(), {"-verify_hostname", "localhost"});
  // A false case above shows only a nonzero exit, which a wrong host would give too, so the reason
  // is looked for in both output streams.
  EXPECT_NE((expired.stdoutText + expired.stderrText).find("certificate has expired"),
            std::string::npos)
      << expired.stdoutText << expired.stderrText;
  // Each key belongs to its certificate.
  for (const auto* files : {&certs->localhost(), &certs->wrongHost(), &certs->client()}) {
    // Both commands print the public key as PEM, so a matching pair gives equal text.
    const auto fromCertificate =
        runCommand({"openssl", "x509", "-noout", "-pubkey", "-in", files->certificate.string()});
    const auto fromKey =
        runCommand({"openssl", "pkey", "-pubout", "-in", files->privateKey.string()});
    EXPECT_EQ(fromCertificate.stdoutText, fromKey.stdoutText) << files->certificate;
  }
}

TEST(TestCertificatesTest, CaBytesMatchTheCaFile) {
  const auto certs = TestCertificates::shared();
  EXPECT_EQ(certs->caPem(), readFile(certs->caCertificate()));
  const auto der =
      runCommand({"openssl", "x509", "-in", certs->caCertificate().string(), "-outform", "DER"});
  ASSERT_EQ(der.exitCode, 0);
  // DER is binary and may hold zero bytes, so the string is built from the whole range.
  EXPECT_EQ(std::string(certs->caDer().begin(), certs->caDer().end()), der.stdoutText);
  EXPECT_TRUE(pemCertificateToDer("no certificate here").empty());
  // A BEGIN line without its END line also yields empty bytes.
  EXPECT_TRUE(pemCertificateToDer("-----BEGIN CERTIFICATE-----\nAAAA").empty());
}

TEST(TestCertificatesTest, FilesArePrivateToTheSet) {
  // Declared outside the block so that the path outlives the set, whose destructor must remove the
  // folder.
  std::filesystem::path dir;
  {
    const TestCertificates certs;
    dir = certs.directory();
    EXPECT_NE(certs.caPem(), TestCertificates::shared()->caPem());  // a CA of its own
    // The mask keeps the nine rwx bits, which must be 0700: nothing for group or others.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace pexamo::test
