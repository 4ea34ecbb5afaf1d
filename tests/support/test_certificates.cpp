/*
 * Drives the openssl command line to build a small test PKI on disk, then loads the CA certificate
 * back into memory as PEM and DER. The constructor writes a private configuration, creates the CA,
 * and has it sign the leaf certificates, so the steps depend on their order. Commands go through
 * one helper that turns a non-zero exit into an exception, which abandons construction. The PEM
 * decoder at the end of that path also serves callers outside the class.
 */
#include "tests/support/test_certificates.h"

#include <array>

#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace pexamo::test {
namespace {

namespace fs = std::filesystem;

// Our own configuration, so that nothing of the system's openssl.cnf (or an
// OPENSSL_CONF of the developer's) changes the certificates.
std::string opensslConfig(const fs::path& dir) {
  // The `_ext` sections are picked by name through `-extensions`, so a renamed section must be
  // renamed at its caller too. With `prompt = no`, openssl takes the subject from here or from
  // `-subj` instead of asking on a terminal. `[test_ca]` serves only the `ca` command;
  // `copy_extensions = none` there means a request cannot bring in extensions of its own.
  return R"([req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[localhost_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[wrong_host_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ca]
default_ca = test_ca

[test_ca]
database = )" +
         (dir / "index.txt").string() +
         R"(
new_certs_dir = )" +
         (dir / "issued").string() + R"(
serial = )" +
         (dir / "serial").string() +
         R"(
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none

[any_policy]
commonName = supplied
)";
}

// Runs openssl with our configuration; throws PeerStartError when it fails.
void openssl(const fs::path& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  const auto result = runCommand(arguments, {},
                                 {.environment = {{"OPENSSL_CONF", (dir / "openssl.cnf").string()}},
                                  .workingDirectory = dir,
                                  .timeout = std::chrono::seconds(30)});
  // The message carries the whole command line and stderr, because the directory with the files is
  // gone once the constructor has failed.
  if (result.exitCode != 0) {
    std::string command;
    for (const auto& argument : arguments) command += argument + " ";
    throw PeerStartError("test certificates: `" + command + "` " + result.status().describe() +
                         ":\n" + result.stderrText);
  }
}

// `-nodes` leaves the private key unencrypted; otherwise openssl would ask for a passphrase.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};

// `a` is taken by value, so the caller's list stays unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A new key and a certificate for `subject` signed by the CA, in one command.
CertificateFiles issue(const fs::path& dir, const CertificateFiles& ca, const std::string& name,
                       const std::string& subject, const std::string& extensions) {
  CertificateFiles files{dir / (name + ".pem"), dir / (name + ".key")};
  // `-CA` and `-CAkey` make `req -x509` sign with the CA instead of self-signing, so both CA files
  // must exist before this runs.
  openssl(dir, concat({"req", "-x509", "-CA", ca.certificate.string(), "-CAkey",
                       ca.privateKey.string(), "-keyout", files.privateKey.string(), "-out",
                       files.certificate.string(), "-subj", subject, "-days", "825", "-sha256",
                       "-extensions", extensions, "-config", (dir / "openssl.cnf").string()},
                      kNewKey));
  return files;
}

// Maps a base64 digit to its six-bit value, for example 'a' to 26 and '0' to 52, and other
// characters to -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> pemCertificateToDer(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return {};
  // The search starts at the BEGIN marker, so an END marker earlier in the text is not matched.
  const auto end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return {};
  std::vector<std::uint8_t> der;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    const int value = base64Value(c);
    if (value < 0) continue;  // line breaks and padding
    // `bits` is a shift register whose low `count` bits are still to be written. For "MI", 12 and
    // 8 give 12 * 64 + 8 = 776 with count 12; 776 >> 4 is 0x30, the first byte, and four bits stay
    // pending. Older bits may shift out at the top, since they have already been written.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      der.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  // Bits left over from a padded final group are fewer than eight and are dropped.
  return der;
}

// `dir_` is initialised before the body runs, so an exception from a later step still destroys it
// and removes the partly filled directory.
TestCertificates::TestCertificates() : dir_("pexamo-certs") {
  const fs::path& dir = dir_.path();
  dir_.writeFile("openssl.cnf", opensslConfig(dir));
  // `openssl ca` needs its database, serial file and output folder to exist beforehand. The serial
  // is read as hexadecimal.
  dir_.writeFile("index.txt", "");
  dir_.writeFile("serial", "1000\n");
  fs::create_directory(dir / "issued");

  // The CA comes first because the certificates below are signed with its key.
  ca_ = {dir / "ca.pem", dir / "ca.key"};
  openssl(dir,
          concat({"req", "-x509", "-keyout", ca_.privateKey.string(), "-out",
                  ca_.certificate.string(), "-subj", "/CN=Pexamo Test CA", "-days", "3650",
                  "-sha256", "-extensions", "ca_ext", "-config", (dir / "openssl.cnf").string()},
                 kNewKey));
  localhost_ = issue(dir, ca_, "localhost", "/CN=localhost", "localhost_ext");
  wrongHost_ = issue(dir, ca_, "wrong-host", "/CN=wrong.example", "wrong_host_ext");
  client_ = issue(dir, ca_, "client", "/CN=Pexamo Test Client", "client_ext");

  // `openssl ca` is the one command of OpenSSL 3.0 that takes a start date in the past.
  expired_ = {dir / "expired.pem", dir / "expired.key"};
  // This makes just a key and a signing request; the CA signs it in the next step.
  openssl(dir, concat({"req", "-new", "-keyout", expired_.privateKey.string(), "-out",
                       (dir / "expired.csr").string(), "-subj", "/CN=localhost", "-config",
                       (dir / "openssl.cnf").string()},
                      kNewKey));
  // `-batch` suppresses the confirmation questions, and `-notext` keeps the readable dump out of
  // the PEM file. The subject and extensions match those of the localhost certificate, so a client
  // that checks the name still finds it valid and has the dates left to object to.
  openssl(dir, {"ca",          "-batch",
                "-config",     (dir / "openssl.cnf").string(),
                "-cert",       ca_.certificate.string(),
                "-keyfile",    ca_.privateKey.string(),
                "-in",         (dir / "expired.csr").string(),
                "-out",        expired_.certificate.string(),
                "-startdate",  "20200101000000Z",
                "-enddate",    "20200201000000Z",
                "-extfile",    (dir / "openssl.cnf").string(),
                "-extensions", "localhost_ext",
                "-notext"});

  caPem_ = readFile(ca_.certificate);
  caDer_ = pemCertificateToDer(caPem_);
  // An empty result means that no PEM markers were found, so construction fails here rather than
  // later in a test that installs the anchor.
  if (caDer_.empty()) throw PeerStartError("test certificates: the CA certificate is not PEM");
}

std::shared_ptr<const TestCertificates> TestCertificates::shared() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static SharedInstance<const TestCertificates> instance;
  return instance.get([] { return std::make_shared<const TestCertificates>(); });
}

}  // namespace pexamo::test
