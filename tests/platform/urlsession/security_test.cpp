/*
 * Checks that certificates survive a round trip through DER, that trust evaluation reports the
 * right failure, and that an identity needs a matching key. The certificates are made inside each
 * test, so the tests share no state. The trust tests follow one order: create a SecTrust, set its
 * anchors or policies if needed, evaluate it, then read the result or the failure of the
 * evaluation just made.
 */
#include "platform/urlsession/security.h"

#include <gtest/gtest.h>

#include "tests/platform/urlsession/test_certificates.h"

namespace platform {
namespace {

using testcerts::Authority;

TEST(SecCertificateTest, RoundTripsDERAndRefusesGarbage) {
  const Authority ca;
  const auto copy = SecCertificate::createWithData(ca.certificate->data());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *ca.certificate);
  EXPECT_EQ(copy->subjectSummary(), "Pexamo Test CA");
  EXPECT_TRUE(*copy->publicKey() == *ca.certificate->publicKey());
  EXPECT_FALSE(SecCertificate::createWithData(Bytes{1, 2, 3}));
  // One byte after a whole certificate must be refused too, not just data that never parses.
  Bytes trailing = ca.certificate->data();
  trailing.push_back(0);
  EXPECT_FALSE(SecCertificate::createWithData(trailing));
}

TEST(SecTrustTest, EvaluatesUnderEachPolicyWithAnchors) {
  const Authority ca;
  const Authority other;
  struct Case {
    std::string name;
    SecCertificateRef leaf;
    SecCertificateRef anchor;
    std::optional<std::string> host;
    bool ok;
    TrustFailure failure;
  };
  // Each failing row breaks one condition, so its failure has one cause. Validity is given as two
  // offsets from now: -7200 and -3600 have both passed, 3600 and 7200 are both still to come.
  const std::vector<Case> cases = {
      {"valid", ca.issue("good.test"), ca.certificate, "good.test", true, TrustFailure::none},
      {"no host check", ca.issue("good.test"), ca.certificate, std::nullopt, true,
       TrustFailure::none},
      {"wrong host", ca.issue("good.test"), ca.certificate, "evil.test", false,
       TrustFailure::hostMismatch},
      {"other CA", ca.issue("good.test"), other.certificate, "good.test", false,
       TrustFailure::untrusted},
      {"expired", ca.issue("old.test", -7200, -3600), ca.certificate, "old.test", false,
       TrustFailure::expired},
      {"not yet valid", ca.issue("new.test", 3600, 7200), ca.certificate, "new.test", false,
       TrustFailure::notYetValid},
  };
  for (const auto& c : cases) {
    const auto trust = SecTrust::create({c.leaf}, {SecPolicy::ssl(true, c.host)});
    ASSERT_TRUE(trust);
    trust->setAnchorCertificates({c.anchor});
    std::optional<Error> error;
    EXPECT_EQ(trust->evaluate(&error), c.ok) << c.name;
    EXPECT_EQ(trust->lastFailure(), c.failure) << c.name;
    EXPECT_EQ(error.has_value(), !c.ok) << c.name;
    if (error) {
      EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
    }
    if (c.ok) {
      // The leaf and its anchor, with nothing between.
      EXPECT_EQ(trust->certificateChain().size(), 2u) << c.name;
    }
  }
}

TEST(SecTrustTest, UnknownRootFailsAgainstTheSystemStore) {
  const Authority ca;
  // No anchors are set, so the newly made authority is unknown and the chain is untrusted.
  const auto trust = SecTrust::create({ca.issue("good.test")}, {SecPolicy::ssl(true, "good.test")});
  EXPECT_FALSE(trust->evaluate());
  EXPECT_EQ(trust->lastFailure(), TrustFailure::untrusted);
}

TEST(SecTrustTest, RevocationRequiringAPositiveAnswerFails) {
  const Authority ca;
  const auto trust = SecTrust::create({ca.issue("good.test")}, {});
  trust->setAnchorCertificates({ca.certificate});
  // OCSP checking alone lets this chain pass; requiring a positive response makes the same chain
  // fail.
  EXPECT_EQ(trust->setPolicies({SecPolicy::revocation(SecPolicy::kRevocationOCSP)}), errSecSuccess);
  EXPECT_TRUE(trust->evaluate());
  trust->setPolicies({SecPolicy::revocation(SecPolicy::kRevocationRequirePositiveResponse)});
  EXPECT_FALSE(trust->evaluate());
  EXPECT_EQ(trust->setPolicies({nullptr}), errSecParam);
}

TEST(SecIdentityTest, KeyMustBelongToTheCertificate) {
  const auto key = testcerts::makeKey();
  const auto cert = testcerts::makeCertificate("client", key.get(), nullptr, nullptr, false, "");
  EXPECT_TRUE(SecIdentity::create(cert, SecKey::fromEVP(key.get())));
  // Another key made the same way: what is refused is the mismatch, not the key.
  const auto otherKey = testcerts::makeKey();
  EXPECT_FALSE(SecIdentity::create(cert, SecKey::fromEVP(otherKey.get())));
}

}  // namespace
}  // namespace platform
