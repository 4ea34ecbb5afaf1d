// Test peers for server-trust evaluation: a certificate authority with an
// intermediate, leaves (good, revoked, with unreachable revocation servers,
// self-signed, forged), their CRLs and OCSP answers served by nginx, TLS
// servers (openssl s_server) presenting them on loopback, and the server's
// trust object got by a plain TLS handshake.
//
// Everything is made with the openssl command. TrustWorld::shared() must run
// before the first trust evaluation of the process: the anchors of the
// system are read once, from SSL_CERT_FILE, which names the world's bundle
// (the fixture CA and our root). Header-only: it serves one test binary.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/urlsession/security.h"
#include "tests/support/fixtures.h"

namespace pneumatic::testing {

namespace fs = std::filesystem;
using pexamo::test::TempDir;

// The file SSL_CERT_FILE names; set before main (no threads yet), filled by
// TrustWorld.
inline const fs::path& anchorBundlePath() {
  static const TempDir dir("pneumatic-anchors");
  static const fs::path path = [] {
    const fs::path p = dir / "anchors.pem";
    ::setenv("SSL_CERT_FILE", p.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return p;
  }();
  return path;
}

// The tests that include this name the bundle while their binary starts,
// before main and its threads.
inline const bool kAnchorsNamed = !anchorBundlePath().empty();

inline platform::SecCertificateRef certificateFromFile(const fs::path& pem) {
  return platform::SecCertificate::createWithPEM(pexamo::test::readFile(pem));
}

// A TLS server (openssl s_server) on a loopback port presenting one chain.
class TlsPeer final {
 public:
  TlsPeer(const fs::path& certificate, const fs::path& key, const fs::path& chain,
          const fs::path& logFile) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = pexamo::test::pickFreePort();
      std::vector<std::string> argv = {
          "openssl", "s_server",           "-accept", "127.0.0.1:" + std::to_string(port_),
          "-cert",   certificate.string(), "-key",    key.string(),
          "-www"};
      if (!chain.empty()) {
        argv.push_back("-cert_chain");
        argv.push_back(chain.string());
      }
      process_ = pexamo::test::Process::spawn(
          {.argv = argv,
           .outputFile = logFile,
           .terminateWithParentThread = pexamo::test::onInitialThread()});
      if (pexamo::test::waitUntil(
              [&] { return !process_.isRunning() || pexamo::test::acceptsConnections(port_); }) &&
          process_.isRunning()) {
        return;
      }
      process_.stop();
    }
    pexamo::test::failPeerStart("openssl s_server", "it did not listen", logFile);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  pexamo::test::Process process_;
};

// The peers of the trust tests; see the file comment.
class TrustWorld final {
 public:
  enum class Peer { good, revoked, unreachable, selfSigned, padded, forged };

  static TrustWorld& shared() {
    static TrustWorld world;
    return world;
  }

  std::shared_ptr<pexamo::test::NginxServer> nginx;
  fs::path root, intermediate;  // PEM certificates
  // Fixture CA (the nginx HTTPS certificate's issuer) and its leaves.
  fs::path fixtureCA, fixtureLeaf, fixtureWrongHost;

  fs::path certificate(Peer peer) const { return dir_ / (name(peer) + ".pem"); }
  // A file the world made: "intermediate.crl", "good.ocsp", ...
  fs::path file(const std::string& name) const { return dir_ / name; }
  platform::SecCertificateRef load(const fs::path& pem) const { return certificateFromFile(pem); }
  platform::SecCertificateRef load(Peer peer) const { return load(certificate(peer)); }

  // The port of the TLS server for the peer, started on first use.
  std::uint16_t port(Peer peer) {
    const std::lock_guard lock(mutex_);
    auto& server = servers_[peer];
    if (!server) {
      fs::path chain;
      switch (peer) {
        case Peer::good:
        case Peer::revoked:
        case Peer::unreachable:
          chain = intermediate;
          break;
        case Peer::padded:
          chain = fixtureCA;  // sent, but it signed nothing of this chain
          break;
        case Peer::forged:
          chain = fixtureCA;  // the real CA of the name the forged issuer took
          break;
        case Peer::selfSigned:
          break;
      }
      server = std::make_unique<TlsPeer>(certificate(peer), dir_ / (name(peer) + ".key"), chain,
                                         dir_ / (name(peer) + ".log"));
    }
    return server->port();
  }

 private:
  static std::string name(Peer peer) {
    switch (peer) {
      case Peer::good:
        return "good";
      case Peer::revoked:
        return "revoked";
      case Peer::unreachable:
        return "unreachable";
      case Peer::selfSigned:
        return "self-signed";
      case Peer::padded:
        return "padded";
      case Peer::forged:
        return "forged";
    }
    return {};
  }

  void openssl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "openssl");
    const auto result = pexamo::test::runCommand(
        arguments, {},
        {.environment = {{"OPENSSL_CONF", (dir_ / "openssl.cnf").string()}},
         .workingDirectory = dir_.path(),
         .timeout = std::chrono::seconds(30)});
    if (result.exitCode != 0) {
      std::string command;
      for (const auto& a : arguments) command += a + " ";
      throw pexamo::test::PeerStartError("trust world: `" + command + "` failed:\n" +
                                         result.stderrText);
    }
  }

  std::string config(std::uint16_t httpPort, std::uint16_t deadPort) const {
    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
    const std::string leaf =
        "basicConstraints = critical, CA:FALSE\n"
        "keyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
        "subjectKeyIdentifier = hash\n";
    std::string text =
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
        "[root_ext]\nbasicConstraints = critical, CA:TRUE\n"
        "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
        "[intermediate_ext]\nbasicConstraints = critical, CA:TRUE, pathlen:0\n"
        "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid\n"
        "crlDistributionPoints = URI:" +
        base +
        "/crl/root.crl\n"
        "[good_ext]\n" +
        leaf +
        "authorityKeyIdentifier = keyid\n"
        "crlDistributionPoints = URI:" +
        base +
        "/crl/intermediate.crl\n"
        "authorityInfoAccess = OCSP;URI:" +
        base +
        "/ocsp/good.der\n"
        "[revoked_ext]\n" +
        leaf +
        "authorityKeyIdentifier = keyid\n"
        "crlDistributionPoints = URI:" +
        base +
        "/crl/intermediate.crl\n"
        "authorityInfoAccess = OCSP;URI:" +
        base +
        "/ocsp/revoked.der\n"
        "[unreachable_ext]\n" +
        leaf +
        "authorityKeyIdentifier = keyid\n"
        "crlDistributionPoints = URI:" +
        dead +
        "/intermediate.crl\n"
        "authorityInfoAccess = OCSP;URI:" +
        dead +
        "/ocsp\n"
        "[self_signed_ext]\n" +
        leaf + "[forged_ext]\n" + leaf + "authorityKeyIdentifier = none\n" +
        "[ca]\ndefault_ca = root_ca\n";
    for (const char* ca : {"root", "intermediate"}) {
      const fs::path db = dir_ / ca;
      text += std::string("[") + ca + "_ca]\n" + "database = " + (db / "index.txt").string() +
              "\nnew_certs_dir = " + (db / "issued").string() +
              "\nserial = " + (db / "serial").string() +
              "\ncrlnumber = " + (db / "crlnumber").string() +
              "\ndefault_md = sha256\npolicy = any_policy\nunique_subject = no\n"
              "copy_extensions = none\ndefault_days = 30\ndefault_crl_days = 1\n";
    }
    text += "[any_policy]\ncommonName = supplied\n";
    return text;
  }

  std::vector<std::string> newKey() const {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  }

  void selfSigned(const std::string& name, const std::string& subject,
                  const std::string& extensions) const {
    auto args = std::vector<std::string>{
        "req",         "-x509",       "-keyout",  name + ".key", "-out",
        name + ".pem", "-subj",       subject,    "-days",       "30",
        "-sha256",     "-extensions", extensions, "-config",     (dir_ / "openssl.cnf").string()};
    const auto key = newKey();
    args.insert(args.end(), key.begin(), key.end());
    openssl(args);
  }

  void issue(const std::string& ca, const fs::path& caCert, const fs::path& caKey,
             const std::string& name, const std::string& subject,
             const std::string& extensions) const {
    auto req = std::vector<std::string>{
        "req",         "-new",  "-keyout", name + ".key", "-out",
        name + ".csr", "-subj", subject,   "-config",     (dir_ / "openssl.cnf").string()};
    const auto key = newKey();
    req.insert(req.end(), key.begin(), key.end());
    openssl(req);
    openssl({"ca", "-batch", "-config", (dir_ / "openssl.cnf").string(), "-name", ca + "_ca",
             "-cert", caCert.string(), "-keyfile", caKey.string(), "-in", name + ".csr", "-out",
             name + ".pem", "-extfile", (dir_ / "openssl.cnf").string(), "-extensions", extensions,
             "-notext"});
  }

  void crl(const std::string& ca, const std::string& name) const {
    openssl({"ca", "-gencrl", "-config", (dir_ / "openssl.cnf").string(), "-name", ca + "_ca",
             "-cert", name + ".pem", "-keyfile", name + ".key", "-out", name + ".crl.pem"});
    openssl({"crl", "-in", name + ".crl.pem", "-outform", "DER", "-out", name + ".crl"});
    nginx->addFile("crl/" + name + ".crl", pexamo::test::readFile(dir_ / (name + ".crl")));
  }

  void ocspAnswer(const std::string& leaf) const {
    openssl({"ocsp", "-issuer", "intermediate.pem", "-cert", leaf + ".pem", "-no_nonce", "-reqout",
             leaf + ".req"});
    openssl({"ocsp", "-index", (dir_ / "intermediate" / "index.txt").string(), "-rsigner",
             "intermediate.pem", "-rkey", "intermediate.key", "-CA", "intermediate.pem", "-reqin",
             leaf + ".req", "-respout", leaf + ".ocsp", "-ndays", "1"});
    nginx->addFile("ocsp/" + leaf + ".der", pexamo::test::readFile(dir_ / (leaf + ".ocsp")));
  }

  TrustWorld() : dir_("pneumatic-trust-world") {
    const fs::path bundle = anchorBundlePath();
    // Static files answer POST too, as OCSP responders are asked.
    nginx = std::make_shared<pexamo::test::NginxServer>(pexamo::test::NginxOptions{
        .extraServerDirectives = "    location /ocsp/ { error_page 405 =200 $uri; }"});
    const auto& certs = nginx->certificates();
    fixtureCA = certs.caCertificate();
    fixtureLeaf = certs.localhost().certificate;
    fixtureWrongHost = certs.wrongHost().certificate;

    dir_.writeFile("openssl.cnf", config(nginx->httpPort(), pexamo::test::pickFreePort()));
    for (const char* ca : {"root", "intermediate"}) {
      fs::create_directories(dir_ / ca / "issued");
      dir_.writeFile(fs::path(ca) / "index.txt", "");
      dir_.writeFile(fs::path(ca) / "serial", std::string(ca) == "root" ? "1000\n" : "2000\n");
      dir_.writeFile(fs::path(ca) / "crlnumber", "01\n");
    }
    selfSigned("root", "/CN=Pneumatic Features Root CA", "root_ext");
    root = dir_ / "root.pem";
    issue("root", root, dir_ / "root.key", "intermediate", "/CN=Pneumatic Features Intermediate CA",
          "intermediate_ext");
    intermediate = dir_ / "intermediate.pem";
    for (const char* leaf : {"good", "revoked", "unreachable"}) {
      issue("intermediate", intermediate, dir_ / "intermediate.key", leaf, "/CN=localhost",
            std::string(leaf) + "_ext");
    }
    openssl({"ca", "-config", (dir_ / "openssl.cnf").string(), "-name", "intermediate_ca", "-cert",
             "intermediate.pem", "-keyfile", "intermediate.key", "-revoke", "revoked.pem"});
    crl("root", "root");
    crl("intermediate", "intermediate");
    ocspAnswer("good");
    ocspAnswer("revoked");

    selfSigned("self-signed", "/CN=localhost", "self_signed_ext");
    // Another self-signed leaf; its server adds the fixture CA to what it sends.
    selfSigned("padded", "/CN=localhost", "self_signed_ext");
    // A CA that only takes the fixture CA's name, and a leaf it signed
    // without naming its key: only the signature tells the two CAs apart.
    selfSigned("impostor", "/CN=Pexamo Test CA", "root_ext");
    issue("root", dir_ / "impostor.pem", dir_ / "impostor.key", "forged", "/CN=localhost",
          "forged_ext");

    pexamo::test::writeFile(bundle, certs.caPem() + pexamo::test::readFile(root));
  }

  TempDir dir_;
  std::mutex mutex_;
  std::map<Peer, std::unique_ptr<TlsPeer>> servers_;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The server's trust as a handshake to 127.0.0.1:port sees it: the chain the
// server sent (leaf first) with an SSL policy for `host`. Verification is off
// here: judging the chain is the evaluators' job.
inline platform::SecTrustRef handshakeTrust(std::uint16_t port, const std::string& host) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (host.find_first_not_of("0123456789.") != std::string::npos) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  std::vector<platform::SecCertificateRef> chain;
  if (SSL_connect(ssl.get()) == 1) {
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl.get())) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        chain.push_back(platform::SecCertificate::fromX509(sk_X509_value(sent, i)));
      }
    }
    SSL_shutdown(ssl.get());
  }
  ssl.reset();
  ::close(fd);
  return platform::SecTrust::create(chain, {platform::SecPolicy::ssl(true, host)});
}

}  // namespace pneumatic::testing
