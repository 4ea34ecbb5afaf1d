// Revocation answers read and checked: CRLs and OCSP responses made by the
// openssl command for the trust world's chain, and the order and limits of
// the checks, with a fetcher that serves those files and counts its calls.
#include <gtest/gtest.h>

#include <mutex>

#include "net/features/revocation_checker.h"
#include "net/features/revocation_responses.h"
#include "net/features/server_trust_chain.h"
#include "tests/net/features/server_trust_test_peers.h"

namespace pneumatic::revocation {
namespace {

using testing::TrustWorld;
using Peer = TrustWorld::Peer;
using platform::SecPolicy;

// Copies the file byte for byte by iterator range, so zero bytes inside binary DER data do not end
// it early.
Bytes readBytes(const std::filesystem::path& path) {
  const std::string text = pexamo::test::readFile(path);
  return Bytes(text.begin(), text.end());
}

// Loads the certificates once for the whole suite. The tests share them and only read them, so
// they can run in any order or alone.
class RevocationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = &TrustWorld::shared();
    // `good_` and `revoked_` are leaf certificates issued by `intermediate_`, which `root_` issued
    // in turn. The checks below rely on that order.
    good_ = world_->load(Peer::good);
    revoked_ = world_->load(Peer::revoked);
    intermediate_ = world_->load(world_->intermediate);
    root_ = world_->load(world_->root);
  }
  static inline TrustWorld* world_ = nullptr;
  static inline platform::SecCertificateRef good_, revoked_, intermediate_, root_;
};

TEST_F(RevocationTest, CRLsSpeakOnlyWhenSignedByTheIssuerAndCurrent) {
  const Bytes crl = readBytes(world_->file("intermediate.crl"));
  const Bytes pem = readBytes(world_->file("intermediate.crl.pem"));
  // All calls use this one time, and the out-of-date cases shift it, so no files with other dates
  // are needed.
  const auto now = std::time(nullptr);
  EXPECT_EQ(statusFromCRL(crl, *good_, *intermediate_, now), CertificateStatus::good);
  EXPECT_EQ(statusFromCRL(crl, *revoked_, *intermediate_, now), CertificateStatus::revoked);
  // The PEM form of the list must give the same answer as the DER form.
  EXPECT_EQ(statusFromCRL(pem, *revoked_, *intermediate_, now), CertificateStatus::revoked);
  // Not the issuer's list, or signed by another key than the issuer's.
  EXPECT_EQ(statusFromCRL(readBytes(world_->file("root.crl")), *good_, *intermediate_, now),
            CertificateStatus::unknown);
  // The list does name this certificate as revoked, but the root did not sign it, so the answer is
  // unknown and not revoked.
  EXPECT_EQ(statusFromCRL(crl, *revoked_, *root_, now), CertificateStatus::unknown);
  // Out of date: after its next update, or before it was issued.
  EXPECT_EQ(statusFromCRL(crl, *revoked_, *intermediate_, now + 3 * 86400),
            CertificateStatus::unknown);
  EXPECT_EQ(statusFromCRL(crl, *revoked_, *intermediate_, now - 86400), CertificateStatus::unknown);
  // Broken input.
  Bytes cut(crl.begin(), crl.begin() + static_cast<std::ptrdiff_t>(crl.size() / 2));
  Bytes flipped = crl;
  flipped[flipped.size() - 5] ^= 0x55;  // inside the signature
  // Damaged input is tried with the revoked certificate: if a list were accepted in spite of the
  // damage, the result would differ from unknown. The cases are nothing at all, a single byte,
  // half a list, a changed signature and plain filler.
  for (const Bytes& bad : {Bytes{}, Bytes{0x30}, cut, flipped, Bytes(100, 0xff)}) {
    EXPECT_EQ(statusFromCRL(bad, *revoked_, *intermediate_, now), CertificateStatus::unknown);
  }
}

TEST_F(RevocationTest, OCSPAnswersSpeakOnlyAboutTheirOwnCertificate) {
  const Bytes good = readBytes(world_->file("good.ocsp"));
  const Bytes revoked = readBytes(world_->file("revoked.ocsp"));
  const auto now = std::time(nullptr);
  // The empty second argument means that there is no request to compare the answer with; the
  // answer is then judged by its signature, its subject and its dates.
  EXPECT_EQ(statusFromOCSP(good, {}, *good_, *intermediate_, now), CertificateStatus::good);
  EXPECT_EQ(statusFromOCSP(revoked, {}, *revoked_, *intermediate_, now),
            CertificateStatus::revoked);
  // An answer about another certificate, or for another issuer.
  EXPECT_EQ(statusFromOCSP(good, {}, *revoked_, *intermediate_, now), CertificateStatus::unknown);
  EXPECT_EQ(statusFromOCSP(revoked, {}, *revoked_, *root_, now), CertificateStatus::unknown);
  // Three days ahead the answer is past its validity, so even a correctly signed "revoked" no
  // longer counts.
  EXPECT_EQ(statusFromOCSP(revoked, {}, *revoked_, *intermediate_, now + 3 * 86400),
            CertificateStatus::unknown);
  // A request with a nonce accepts an answer that carries none.
  const Bytes request = makeOCSPRequest(*revoked_, *intermediate_);
  // An empty request is the same as passing none, as in the calls above. Without this check the
  // next one could succeed without testing the nonce rule.
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(statusFromOCSP(revoked, request, *revoked_, *intermediate_, now),
            CertificateStatus::revoked);
  // A change inside the signed response data (its start, past the outer
  // headers), not in the certificates that travel along unsigned.
  Bytes flipped = revoked;
  flipped[40] ^= 0x01;
  // The last input is the request itself: well-formed OCSP data, but not a response, so it must
  // not be taken for one.
  for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x0a, 0x01, 0x01}, flipped, request}) {
    EXPECT_EQ(statusFromOCSP(bad, request, *revoked_, *intermediate_, now),
              CertificateStatus::unknown);
  }
}

TEST_F(RevocationTest, AddressesComeFromTheCertificate) {
  // The test server's port is known only at run time and is written into the certificates' URLs,
  // so the expected addresses are built from it.
  const std::string base = "http://127.0.0.1:" + std::to_string(world_->nginx->httpPort());
  EXPECT_EQ(crlDistributionPoints(*good_),
            std::vector<std::string>{base + "/crl/intermediate.crl"});
  EXPECT_EQ(ocspResponders(*good_), std::vector<std::string>{base + "/ocsp/good.der"});
  EXPECT_EQ(crlDistributionPoints(*intermediate_),
            std::vector<std::string>{base + "/crl/root.crl"});
  // The intermediate names a list but no responder, and the root names no list. The expected calls
  // in MethodsAreTriedInTheOrderTheOptionsAsk follow from this.
  EXPECT_TRUE(ocspResponders(*intermediate_).empty());
  EXPECT_TRUE(crlDistributionPoints(*root_).empty());
}

// Serves the world's files for the URLs its certificates name, and records
// what it was asked.
class FileFetcher final : public RevocationFetcher {
 public:
  explicit FileFetcher(const TrustWorld& world) : world_(world) {}
  // Records the call before looking for the file, so a fetch that finds nothing is counted as
  // well.
  std::optional<Bytes> get(const std::string& url) const override {
    record("GET " + name(url));
    return read(name(url));
  }
  // The answer depends only on the URL. The request is merely checked to be non-empty, as the
  // files were made in advance.
  std::optional<Bytes> postOCSP(const std::string& url, const Bytes& request) const override {
    EXPECT_FALSE(request.empty());
    record("POST " + name(url));
    return read(name(url));
  }
  std::vector<std::string> calls() const {
    // The copy is made under the lock, so the caller holds a stable list even if another thread is
    // still recording.
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Keeps what follows the last slash: a URL ending in "/crl/root.crl" gives "root.crl". That
  // makes the expected calls independent of the server's port.
  static std::string name(const std::string& url) { return url.substr(url.rfind('/') + 1); }
  std::optional<Bytes> read(const std::string& name) const {
    const std::string file =
        name.ends_with(".der") ? name.substr(0, name.size() - 4) + ".ocsp" : name;
    if (!std::filesystem::exists(world_.file(file))) return std::nullopt;
    return readBytes(world_.file(file));
  }
  void record(std::string call) const {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  const TrustWorld& world_;
  // The fetcher's interface is const, so the lock and the call list must be mutable to be changed
  // from get() and postOCSP().
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

TEST_F(RevocationTest, MethodsAreTriedInTheOrderTheOptionsAsk) {
  const std::vector<platform::SecCertificateRef> goodChain = {good_, intermediate_, root_};
  const std::vector<platform::SecCertificateRef> revokedChain = {revoked_, intermediate_, root_};
  const auto now = std::time(nullptr);
  struct Case {
    const char* label;
    // Null selects the chain without its root, which is built after the table.
    const std::vector<platform::SecCertificateRef>* chain;
    unsigned long flags;
    bool passed;
    platform::OSStatus status;
    // The exact fetches in order, so an extra or repeated request fails the case just as a missing
    // one does.
    std::vector<std::string> calls;
  };
  const unsigned long any = SecPolicy::kRevocationOCSP | SecPolicy::kRevocationCRL;
  // The chain is checked from the leaf upwards, each certificate against the next one. In the
  // first case the leaf is settled by OCSP, and the intermediate, which has no responder, by the
  // root's list. A certificate that stays unknown passes unless a positive answer is required,
  // which is why the revoked chain passes when no method or no network is allowed.
  const std::vector<Case> cases = {
      {"OCSP first; the intermediate has only a list",
       &goodChain,
       any,
       true,
       0,
       {"POST good.der", "GET root.crl"}},
      {"lists first when preferred",
       &goodChain,
       any | SecPolicy::kRevocationPreferCRL,
       true,
       0,
       {"GET intermediate.crl", "GET root.crl"}},
      {"revoked by OCSP: nothing more is asked",
       &revokedChain,
       any,
       false,
       errSecCertificateRevoked,
       {"POST revoked.der"}},
      {"revoked by the list",
       &revokedChain,
       SecPolicy::kRevocationCRL,
       false,
       errSecCertificateRevoked,
       {"GET intermediate.crl"}},
      {"OCSP only: the intermediate stays unknown",
       &goodChain,
       SecPolicy::kRevocationOCSP,
       true,
       0,
       {"POST good.der"}},
      {"...which fails when a positive answer is required",
       &goodChain,
       SecPolicy::kRevocationOCSP | SecPolicy::kRevocationRequirePositiveResponse,
       false,
       errSecIncompleteCertRevocationCheck,
       {"POST good.der"}},
      {"no network: no fetch, nothing known",
       &revokedChain,
       any | SecPolicy::kRevocationNetworkAccessDisabled,
       true,
       0,
       {}},
      {"no method at all", &revokedChain, 0, true, 0, {}},
      {"a chain without its anchor leaves the top unknown",
       nullptr,
       SecPolicy::kRevocationCRL | SecPolicy::kRevocationRequirePositiveResponse,
       false,
       errSecIncompleteCertRevocationCheck,
       {"GET intermediate.crl"}},
  };
  // Here the intermediate has no issuer in the chain to check a list against, so root.crl is not
  // even fetched and its status stays unknown.
  const std::vector<platform::SecCertificateRef> withoutAnchor = {good_, intermediate_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fetcher for each case starts with an empty call list.
    FileFetcher fetcher(*world_);
    const auto result = checkRevocation(c.chain ? *c.chain : withoutAnchor, c.flags, fetcher, now);
    EXPECT_EQ(result.passed, c.passed) << result.message;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fetcher.calls(), c.calls);
  }
}

TEST_F(RevocationTest, TheDefaultFetcherRefusesOtherSchemesAndFailedAnswers) {
  const auto& fetcher = defaultRevocationFetcher();
  const std::string base = "http://127.0.0.1:" + std::to_string(world_->nginx->httpPort());
  // Goes through the real HTTP server, and the bytes must equal the file on disk, so nothing is
  // changed or cut on the way.
  const auto crl = fetcher.get(base + "/crl/intermediate.crl");
  ASSERT_TRUE(crl);
  EXPECT_EQ(*crl, readBytes(world_->file("intermediate.crl")));
  const auto ocsp =
      fetcher.postOCSP(base + "/ocsp/good.der", makeOCSPRequest(*good_, *intermediate_));
  ASSERT_TRUE(ocsp);
  EXPECT_EQ(*ocsp, readBytes(world_->file("good.ocsp")));
  EXPECT_FALSE(fetcher.get(base + "/crl/missing.crl"));  // 404
  // The file exists and can be read, so only the scheme can be the reason for the refusal.
  EXPECT_FALSE(fetcher.get("file://" + world_->file("intermediate.crl").string()));
  // A redirect within http(s) is followed.
  EXPECT_TRUE(fetcher.get(base + "/redirect/crl/intermediate.crl"));
  // The same URL was fetched above under the default limit, so the refusal here comes from the
  // 16-byte maximum, which the list exceeds. An oversized answer yields nothing rather than a
  // shortened list.
  const CurlRevocationFetcher small({.maximumCRLSize = 16});
  EXPECT_FALSE(small.get(base + "/crl/intermediate.crl"));
}

}  // namespace
}  // namespace pneumatic::revocation
