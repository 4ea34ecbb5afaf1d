// Server-trust evaluators against real TLS servers: nginx with the fixture
// CA, and openssl s_server with a CA chain, self-signed, padded and forged
// certificates. Revocation through CRLs and OCSP answers that nginx serves.
#include "net/features/server_trust_evaluators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "net/core/pn_error.h"
#include "net/core/session.h"
#include "net/features/revocation_checker.h"
#include "net/features/server_trust_chain.h"
#include "net/features/server_trust_operations.h"
#include "net/requests/data_request.h"
#include "platform/urlsession/url_session.h"
#include "tests/net/features/server_trust_test_peers.h"

namespace pneumatic {
namespace {

using testing::TrustWorld;
using Peer = TrustWorld::Peer;
using Kind = PNError::ServerTrustFailureReason::Kind;
using Options = RevocationTrustEvaluatorOptions;
using platform::SecCertificateRef;

// Before main, while there is no thread yet.

// The reason of the PNError that evaluating throws; none when it accepts.
std::optional<PNError::ServerTrustFailureReason> trustFailureOf(
    const ServerTrustEvaluating& evaluator, const platform::SecTrustRef& trust,
    std::string_view host) {
  try {
    evaluator.evaluate(trust, host);
    return std::nullopt;
  } catch (const PNError& error) {
    // serverTrustReason() is null for a PNError that is not about server trust. That case must not
    // pass for an ordinary rejection, so it is reported as a test failure below.
    const auto* reason = error.serverTrustReason();
    if (reason) return *reason;
    ADD_FAILURE() << "another PNError: " << error.description();
  }
  // Reached only after the ADD_FAILURE above. An empty reason is returned rather than nullopt,
  // because nullopt means "accepted" to the callers. An exception that is not a PNError is not
  // caught here and goes on to the test framework.
  return PNError::ServerTrustFailureReason{};
}

// Text for assertion messages. The underlying platform error is appended only when the reason
// carries one, since the pointer may be null.
std::string describeTrust(const std::optional<PNError::ServerTrustFailureReason>& reason) {
  if (!reason) return "accepted";
  return reason->description() + (reason->error ? " / " + reason->error->description() : "");
}

// Tests on one TrustWorld for the whole suite. Each trust helper makes a new handshake, so two
// expectations share a trust object only where a test keeps one in a variable. Those helpers use
// EXPECT_TRUE, so a failed connection is recorded but the null trust is still returned.
class ServerTrustEvaluatorsTest : public ::testing::Test {
 protected:
  // The world must exist before the first evaluation, because the system anchors are read once
  // from the bundle file it fills. shared() builds it on the first call in the process; later
  // calls give the same object.
  static void SetUpTestSuite() { world_ = &TrustWorld::shared(); }

  static platform::SecTrustRef nginxTrust(std::string_view host = "127.0.0.1") {
    auto trust = testing::handshakeTrust(world_->nginx->httpsPort(), std::string(host));
    EXPECT_TRUE(trust);
    return trust;
  }
  // The leaf comes from the fixture CA but names another host, so the chain is valid and only a
  // host check can reject it.
  static platform::SecTrustRef wrongHostTrust() {
    auto trust = testing::handshakeTrust(world_->nginx->wrongHostHttpsPort(), "127.0.0.1");
    EXPECT_TRUE(trust);
    return trust;
  }
  // The first call for a peer starts its openssl s_server; later calls connect to the same port.
  static platform::SecTrustRef peerTrust(Peer peer) {
    auto trust = testing::handshakeTrust(world_->port(peer), "127.0.0.1");
    EXPECT_TRUE(trust);
    return trust;
  }

  // Expects acceptance, or a failure of that kind.
  static void expect(const ServerTrustEvaluating& evaluator, const platform::SecTrustRef& trust,
                     std::string_view host, std::optional<Kind> kind) {
    // A kind of nullopt stands for "must accept". The ASSERT below leaves only this helper, which
    // keeps the empty reason from being dereferenced; the calling test goes on with its next
    // expectation.
    const auto reason = trustFailureOf(evaluator, trust, host);
    if (!kind) {
      EXPECT_FALSE(reason) << describeTrust(reason);
    } else {
      ASSERT_TRUE(reason) << "accepted";
      EXPECT_EQ(reason->kind, *kind) << describeTrust(reason);
    }
  }

  // Not owned: the world is a function-local static and outlives the suite.
  static inline TrustWorld* world_ = nullptr;
};

TEST_F(ServerTrustEvaluatorsTest, DefaultEvaluationUsesTheSystemAnchorsAndTheHost) {
  expect(DefaultTrustEvaluator(true), nginxTrust(), "127.0.0.1", std::nullopt);
  expect(DefaultTrustEvaluator(true), nginxTrust("localhost"), "localhost", std::nullopt);
  expect(DefaultTrustEvaluator(true), nginxTrust(), "other.example", Kind::trustEvaluationFailed);
  // A valid chain for another host passes only without the host check.
  expect(DefaultTrustEvaluator(true), wrongHostTrust(), "127.0.0.1", Kind::trustEvaluationFailed);
  expect(DefaultTrustEvaluator(false), wrongHostTrust(), "127.0.0.1", std::nullopt);
  // Our own root anchors the chain that s_server sends with its intermediate.
  expect(DefaultTrustEvaluator(true), peerTrust(Peer::good), "127.0.0.1", std::nullopt);
  expect(DefaultTrustEvaluator(false), peerTrust(Peer::selfSigned), "127.0.0.1",
         Kind::trustEvaluationFailed);

  // A wrong name and a missing anchor give the same kind, trustEvaluationFailed. Only the platform
  // error inside the reason tells them apart, so its domain and code are checked here.
  const auto reason = trustFailureOf(DefaultTrustEvaluator(true), nginxTrust(), "other.example");
  ASSERT_TRUE(reason && reason->error);
  EXPECT_EQ(reason->error->domain(), std::string(platform::kOSStatusErrorDomain));
  EXPECT_EQ(reason->error->code(), platform::errSecHostNameMismatch);
}

TEST_F(ServerTrustEvaluatorsTest, PinnedCertificatesMatchAnyCertificateOfTheBuiltChain) {
  const auto leaf = world_->load(world_->fixtureLeaf);
  const auto ca = world_->load(world_->fixtureCA);
  // Another leaf of the same fixture CA. It is a real certificate that is no part of the chain of
  // nginx's usual leaf, which makes it the pin that must not match.
  const auto other = world_->load(world_->fixtureWrongHost);
  // nginx sends only its leaf: the CA comes from the anchors.
  expect(PinnedCertificatesTrustEvaluator({leaf}), nginxTrust(), "127.0.0.1", std::nullopt);
  // One matching pin is enough: `other` is not in the chain, `ca` is.
  expect(PinnedCertificatesTrustEvaluator({other, ca}), nginxTrust(), "127.0.0.1", std::nullopt);
  expect(PinnedCertificatesTrustEvaluator({world_->load(world_->intermediate)}),
         peerTrust(Peer::good), "127.0.0.1", std::nullopt);
  // The peer sends its leaf and the intermediate but not the root, so this match needs the root
  // that chain building takes from the anchors.
  expect(PinnedCertificatesTrustEvaluator({world_->load(world_->root)}), peerTrust(Peer::good),
         "127.0.0.1", std::nullopt);

  // Kept in a variable because the reason must hand back this very trust object; a second
  // handshake would make a different one.
  const auto trust = nginxTrust();
  const auto reason = trustFailureOf(PinnedCertificatesTrustEvaluator({other}), trust, "127.0.0.1");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, Kind::certificatePinningFailed) << describeTrust(reason);
  EXPECT_EQ(reason->host, "127.0.0.1");
  EXPECT_EQ(reason->trust, trust);
  ASSERT_EQ(reason->pinnedCertificates.size(), 1u);
  // Two certificates although nginx sent one: the reason lists the built chain, leaf first,
  // followed by the CA found among the anchors.
  ASSERT_EQ(reason->serverCertificates.size(), 2u);
  EXPECT_EQ(*reason->serverCertificates[0], *leaf);
  EXPECT_EQ(*reason->serverCertificates[1], *ca);

  // Default validation comes first; without it the pin alone decides.
  expect(PinnedCertificatesTrustEvaluator({leaf}), nginxTrust(), "other.example",
         Kind::trustEvaluationFailed);
  // The first flag accepts self-signed pins; the other two turn on the default validation and the
  // host check. With them on, this wrong-host leaf would fail as trustEvaluationFailed. With them
  // off, evaluation gets as far as the pins, and the kind becomes certificatePinningFailed.
  expect(PinnedCertificatesTrustEvaluator({leaf}, false, false, false), wrongHostTrust(),
         "127.0.0.1", Kind::certificatePinningFailed);
  // An empty pin list is a failure of its own kind, even for a chain that passes the default
  // validation. It never means "nothing to compare, so accept".
  expect(PinnedCertificatesTrustEvaluator(std::vector<SecCertificateRef>{}), nginxTrust(),
         "127.0.0.1", Kind::noCertificatesFound);
}

TEST_F(ServerTrustEvaluatorsTest, ASelfSignedPinPassesOnlyWhenSelfSignedCertificatesAreAccepted) {
  const auto self = world_->load(Peer::selfSigned);
  // The pin matches the leaf exactly, yet the default validation runs first and finds no anchor
  // for it.
  expect(PinnedCertificatesTrustEvaluator({self}), peerTrust(Peer::selfSigned), "127.0.0.1",
         Kind::trustEvaluationFailed);
  // With the flag set, the pinned certificate itself serves as an anchor, so the same validation
  // now succeeds.
  expect(PinnedCertificatesTrustEvaluator({self}, true), peerTrust(Peer::selfSigned), "127.0.0.1",
         std::nullopt);
  // Accepted self-signed pins are the only anchors: the system's no longer count.
  expect(PinnedCertificatesTrustEvaluator({self}, true), nginxTrust(), "127.0.0.1",
         Kind::trustEvaluationFailed);
  // With no validation at all, only the pin is compared.
  expect(PinnedCertificatesTrustEvaluator({self}, false, false, false), peerTrust(Peer::selfSigned),
         "127.0.0.1", std::nullopt);
  // Pinned anchors take part in building the chain: a pinned root the server
  // does not send still matches.
  expect(PinnedCertificatesTrustEvaluator({world_->load(world_->root)}, true, true, true),
         peerTrust(Peer::good), "127.0.0.1", std::nullopt);
}

TEST_F(ServerTrustEvaluatorsTest, CertificatesTheServerOnlyListsNeverMatchAPin) {
  const auto ca = world_->load(world_->fixtureCA);
  const auto caKey = trust::publicKeyOfCertificate(ca);
  // The padded peer has a self-signed leaf with nothing to do with the CA it sends along. The
  // forged peer's leaf was signed by an impostor that has the same name as the fixture CA, so
  // building by names alone would link it to the real one. Only checking the signature keeps the
  // two apart.
  for (const Peer peer : {Peer::padded, Peer::forged}) {
    SCOPED_TRACE(peer == Peer::padded ? "padded" : "forged");
    const auto trust = peerTrust(peer);
    // The server did send the pinned CA...
    ASSERT_EQ(trust->certificateChain().size(), 2u);
    EXPECT_EQ(*trust->certificateChain()[1], *ca);
    // ...but it is no link of the chain built from its leaf.
    EXPECT_EQ(trust::certificateChain(trust).size(), 1u);
    // Validation is off, so nothing but the pin comparison can reject. Comparing against the sent
    // list of two would find the CA at index 1 and accept; comparing against the built chain of
    // one does not.
    expect(PinnedCertificatesTrustEvaluator({ca}, false, false, false), trust, "127.0.0.1",
           Kind::certificatePinningFailed);
    expect(PublicKeysTrustEvaluator({caKey}, false, false), peerTrust(peer), "127.0.0.1",
           Kind::publicKeyPinningFailed);
    // With validation on, the failure comes earlier and has another kind, as neither leaf leads to
    // an anchor.
    expect(PinnedCertificatesTrustEvaluator({ca}), peerTrust(peer), "127.0.0.1",
           Kind::trustEvaluationFailed);
  }
}

TEST_F(ServerTrustEvaluatorsTest, PinnedPublicKeysMatchAnyKeyOfTheBuiltChain) {
  const auto leafKey = trust::publicKeyOfCertificate(world_->load(world_->fixtureLeaf));
  const auto caKey = trust::publicKeyOfCertificate(world_->load(world_->fixtureCA));
  const auto otherKey = trust::publicKeyOfCertificate(world_->load(world_->fixtureWrongHost));
  // publicKeyOfCertificate may yield null, and the expectations below mean something only with
  // three real keys.
  ASSERT_TRUE(leafKey && caKey && otherKey);
  expect(PublicKeysTrustEvaluator({leafKey}), nginxTrust(), "127.0.0.1", std::nullopt);
  expect(PublicKeysTrustEvaluator({otherKey, caKey}), nginxTrust(), "127.0.0.1", std::nullopt);
  expect(
      PublicKeysTrustEvaluator({trust::publicKeyOfCertificate(world_->load(world_->intermediate))}),
      peerTrust(Peer::good), "127.0.0.1", std::nullopt);

  const auto reason =
      trustFailureOf(PublicKeysTrustEvaluator({otherKey}), nginxTrust(), "127.0.0.1");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, Kind::publicKeyPinningFailed);
  EXPECT_EQ(reason->pinnedKeys.size(), 1u);
  // The keys of the built chain: the leaf's and that of the CA, which nginx did not send.
  EXPECT_EQ(reason->serverKeys.size(), 2u);
  expect(PublicKeysTrustEvaluator(std::vector<platform::SecKeyRef>{}), nginxTrust(), "127.0.0.1",
         Kind::noPublicKeysFound);
  expect(PublicKeysTrustEvaluator({leafKey}), wrongHostTrust(), "127.0.0.1",
         Kind::trustEvaluationFailed);
  // The built chain holds the other leaf's key and the CA's key. The pinned leafKey is neither, so
  // the rejection is by pin once the checks that failed the line above are off.
  expect(PublicKeysTrustEvaluator({leafKey}, false, false), wrongHostTrust(), "127.0.0.1",
         Kind::publicKeyPinningFailed);
}

// An evaluator that counts its calls and then does what it wraps.
class CountingEvaluator final : public ServerTrustEvaluating {
 public:
  // Shares ownership of the wrapped evaluator, so the temporaries made in the test below stay
  // alive.
  explicit CountingEvaluator(std::shared_ptr<const ServerTrustEvaluating> inner)
      : inner_(std::move(inner)) {}
  void evaluate(const platform::SecTrustRef& trust, std::string_view host) const override {
    // Counted before the inner call, so an evaluation that throws is counted too.
    ++calls;
    inner_->evaluate(trust, host);
  }
  // Mutable because evaluate is const, and atomic so that calls from several threads would still
  // add up.
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const ServerTrustEvaluating> inner_;
};

TEST_F(ServerTrustEvaluatorsTest, CompositeAndDisabledEvaluators) {
  auto first = std::make_shared<CountingEvaluator>(std::make_shared<DefaultTrustEvaluator>(true));
  auto failing =
      std::make_shared<CountingEvaluator>(std::make_shared<PinnedCertificatesTrustEvaluator>(
          std::vector<SecCertificateRef>{world_->load(world_->fixtureWrongHost)}));
  auto last = std::make_shared<CountingEvaluator>(std::make_shared<DisabledTrustEvaluator>());
  // The members run in order and the first one to throw ends the evaluation. Here `first` accepts,
  // `failing` throws, and `last` is not reached, which gives the counts 1, 1 and 0.
  const CompositeTrustEvaluator composite({first, failing, last});
  expect(composite, nginxTrust(), "127.0.0.1", Kind::certificatePinningFailed);
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(last->calls, 0);

  expect(CompositeTrustEvaluator({first, last}), nginxTrust(), "127.0.0.1", std::nullopt);
  // Counts carry over from the first composite: `last` stood at 0 there, so 1 means it ran just
  // now.
  EXPECT_EQ(last->calls, 1);
  // An empty composite has no member that could throw, so it accepts even a certificate that the
  // default validation rejects.
  expect(CompositeTrustEvaluator({}), peerTrust(Peer::selfSigned), "127.0.0.1", std::nullopt);
  expect(DisabledTrustEvaluator(), peerTrust(Peer::forged), "anything", std::nullopt);
}

TEST_F(ServerTrustEvaluatorsTest, RevocationByCRL) {
  const Options crl{Options::crlMethod};
  // Both links can be checked by CRL: the leaf names the intermediate's list and the intermediate
  // names the root's, and nginx serves both.
  expect(RevocationTrustEvaluator(true, true, crl), peerTrust(Peer::good), "127.0.0.1",
         std::nullopt);
  const auto reason = trustFailureOf(RevocationTrustEvaluator(true, true, crl),
                                     peerTrust(Peer::revoked), "127.0.0.1");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, Kind::trustEvaluationFailed) << describeTrust(reason);
  ASSERT_TRUE(reason->error);
  // The kind is the same as for any failed chain. This code is what shows that the revocation
  // caused it.
  EXPECT_EQ(reason->error->code(), revocation::errSecCertificateRevoked);
  EXPECT_NE(reason->error->localizedDescription().find("revoked"), std::string::npos);

  // The default options (OCSP, then CRLs) and a preference for CRLs agree.
  expect(RevocationTrustEvaluator(), peerTrust(Peer::revoked), "127.0.0.1",
         Kind::trustEvaluationFailed);
  expect(RevocationTrustEvaluator(true, true,
                                  Options{Options::useAnyAvailableMethod | Options::preferCRL}),
         peerTrust(Peer::revoked), "127.0.0.1", Kind::trustEvaluationFailed);
  // A positive answer is possible for the whole chain because CRLs are allowed: the leaf has a
  // responder and a list, the intermediate only a list. The same requirement with OCSP alone fails
  // in the next test.
  expect(
      RevocationTrustEvaluator(
          true, true, Options{Options::useAnyAvailableMethod | Options::requirePositiveResponse}),
      peerTrust(Peer::good), "127.0.0.1", std::nullopt);
}

TEST_F(ServerTrustEvaluatorsTest, RevocationByOCSP) {
  const Options ocsp{Options::ocspMethod};
  // Passes although the intermediate names no responder: an unknown status is tolerated unless a
  // positive response is required.
  expect(RevocationTrustEvaluator(true, true, ocsp), peerTrust(Peer::good), "127.0.0.1",
         std::nullopt);
  const auto reason = trustFailureOf(RevocationTrustEvaluator(true, true, ocsp),
                                     peerTrust(Peer::revoked), "127.0.0.1");
  ASSERT_TRUE(reason && reason->error);
  EXPECT_EQ(reason->error->code(), revocation::errSecCertificateRevoked);
  // Only OCSP, and a positive answer required: the intermediate has no
  // responder, so its status stays unknown.
  const auto strict =
      trustFailureOf(RevocationTrustEvaluator(
                         true, true, Options{ocsp.rawValue | Options::requirePositiveResponse}),
                     peerTrust(Peer::good), "127.0.0.1");
  ASSERT_TRUE(strict && strict->error);
  EXPECT_EQ(strict->error->code(), revocation::errSecIncompleteCertRevocationCheck);
}

TEST_F(ServerTrustEvaluatorsTest,
       UnreachableRevocationServersFailOnlyWhenAPositiveAnswerIsRequired) {
  // The CRL and OCSP URLs of this leaf point to a port that was free when the world was made, so
  // neither can be fetched. The leaf is otherwise as valid as the good one.
  expect(RevocationTrustEvaluator(), peerTrust(Peer::unreachable), "127.0.0.1", std::nullopt);
  const auto reason = trustFailureOf(
      RevocationTrustEvaluator(
          true, true, Options{Options::useAnyAvailableMethod | Options::requirePositiveResponse}),
      peerTrust(Peer::unreachable), "127.0.0.1");
  ASSERT_TRUE(reason && reason->error);
  EXPECT_EQ(reason->kind, Kind::trustEvaluationFailed);
  // This code means the status could not be settled, as opposed to errSecCertificateRevoked, where
  // an answer arrived and was negative.
  EXPECT_EQ(reason->error->code(), revocation::errSecIncompleteCertRevocationCheck);

  // Without the network nothing is known: a revoked leaf passes, unless a
  // positive answer is required.
  expect(RevocationTrustEvaluator(
             true, true, Options{Options::useAnyAvailableMethod | Options::networkAccessDisabled}),
         peerTrust(Peer::revoked), "127.0.0.1", std::nullopt);
  // Even the good leaf fails here: a positive response is demanded while the means of getting one
  // are turned off.
  expect(RevocationTrustEvaluator(
             true, true,
             Options{Options::useAnyAvailableMethod | Options::networkAccessDisabled |
                     Options::requirePositiveResponse}),
         peerTrust(Peer::good), "127.0.0.1", Kind::trustEvaluationFailed);
}

TEST_F(ServerTrustEvaluatorsTest, RevocationChecksComeAfterTheDefaultAndHostChecks) {
  // An option bit with which no revocation policy can be created. It serves as a marker of order:
  // the good peer gets as far as the policy and fails with revocationPolicyCreationFailed, while a
  // bad anchor or a wrong host fails first, with trustEvaluationFailed.
  const Options unknownBits{1u << 6};
  expect(RevocationTrustEvaluator(true, true, unknownBits), peerTrust(Peer::good), "127.0.0.1",
         Kind::revocationPolicyCreationFailed);
  expect(RevocationTrustEvaluator(true, true, unknownBits), peerTrust(Peer::selfSigned),
         "127.0.0.1", Kind::trustEvaluationFailed);
  expect(RevocationTrustEvaluator(true, true, unknownBits), peerTrust(Peer::good), "other.example",
         Kind::trustEvaluationFailed);
  // Without the default check, revocation alone still catches the revoked leaf.
  expect(RevocationTrustEvaluator(false, false, Options{Options::crlMethod}),
         peerTrust(Peer::revoked), "other.example", Kind::trustEvaluationFailed);

  const RevocationTrustEvaluator defaults;
  EXPECT_TRUE(defaults.performDefaultValidation());
  EXPECT_TRUE(defaults.validateHost());
  // 3 is ocspMethod and crlMethod together, as the next line shows. preferCRL is a separate bit
  // that only changes the order, so it does not overlap with them.
  EXPECT_EQ(defaults.options().rawValue, 3u);
  EXPECT_EQ((Options{Options::ocspMethod} | Options{Options::crlMethod}).rawValue, 3u);
  EXPECT_TRUE(isSubset(Options{Options::crlMethod}, Options{Options::useAnyAvailableMethod}));
  EXPECT_TRUE(isDisjoint(Options{Options::preferCRL}, Options{Options::useAnyAvailableMethod}));
}

// ---- Through the URL-loading layer: the challenge's trust handed to an evaluator.

class EvaluatingDelegate final : public platform::URLSessionDelegate {
 public:
  explicit EvaluatingDelegate(std::shared_ptr<const ServerTrustEvaluating> evaluator)
      : evaluator_(std::move(evaluator)) {}

  void didReceiveChallenge(platform::URLSession&, platform::URLSessionTask&,
                           const platform::URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    const auto& space = challenge.protectionSpace();
    // Only a server-trust challenge has a trust to evaluate. Any other is left to the default
    // handling, and the completion must be called there too or the task would keep waiting.
    if (space.authenticationMethod() != platform::AuthenticationMethod::serverTrust) {
      return completion(platform::URLSessionAuthChallengeDisposition::performDefaultHandling,
                        std::nullopt);
    }
    try {
      evaluator_->evaluate(space.serverTrust(), space.host());
      completion(platform::URLSessionAuthChallengeDisposition::useCredential,
                 platform::URLCredential::forTrust(space.serverTrust()));
    } catch (const PNError& error) {
      {
        // The failure is stored before the completion ends the task, so a test that has seen the
        // request finish finds it set. The inner scope releases the mutex first, so that the
        // completion does not run under it.
        const std::lock_guard lock(mutex_);
        failure_ = error;
      }
      completion(platform::URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge,
                 std::nullopt);
    }
  }
  // Returns a copy taken under the lock. It is empty as long as no evaluation has been rejected.
  std::optional<PNError> failure() {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::shared_ptr<const ServerTrustEvaluating> evaluator_;
  std::mutex mutex_;
  std::optional<PNError> failure_;
};

// The status code, or the error code when the request failed.
std::int64_t load(const std::shared_ptr<EvaluatingDelegate>& delegate, const std::string& url) {
  // A new session for each call, so that each load makes its own handshake and its delegate is
  // asked.
  auto session =
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral(), delegate);
  // Shared with the completion: when the wait gives up, the cancel below
  // still completes the task, after this function has returned.
  struct Outcome {
    std::atomic<bool> done{false};
    // Stays 0 when the error has no code or the response is not HTTP, so neither can be mistaken
    // for a 200 or for -999.
    std::atomic<std::int64_t> value{0};
  };
  const auto outcome = std::make_shared<Outcome>();
  auto task = session->dataTask(
      platform::URLRequest(*platform::URL::parse(url)),
      [outcome](std::optional<platform::Bytes>,
                std::shared_ptr<const platform::URLResponse> response,
                std::optional<platform::Error> error) {
        if (error) {
          outcome->value = error->code().value_or(0);
        } else if (const auto* http =
                       dynamic_cast<const platform::HTTPURLResponse*>(response.get())) {
          outcome->value = http->statusCode();
        }
        // Set last: whoever sees `done` as true also sees the final value.
        outcome->done = true;
      });
  task->resume();
  // On a timeout this records a failure and goes on, so the session below is still cancelled and
  // the caller gets 0.
  EXPECT_TRUE(
      pexamo::test::waitUntil([&] { return outcome->done.load(); }, std::chrono::seconds(30)));
  session->invalidateAndCancel();
  return outcome->value;
}

TEST_F(ServerTrustEvaluatorsTest, EvaluatorsDecideChallengesOfTheURLSession) {
  const auto pinned =
      std::make_shared<EvaluatingDelegate>(std::make_shared<PinnedCertificatesTrustEvaluator>(
          std::vector<SecCertificateRef>{world_->load(world_->fixtureCA)}));
  EXPECT_EQ(load(pinned, world_->nginx->httpsUrl("/headers")), 200);
  EXPECT_FALSE(pinned->failure());

  // Our root is a system anchor but no part of nginx's chain. The default validation passes, and
  // the pin is what fails.
  const auto wrongPin =
      std::make_shared<EvaluatingDelegate>(std::make_shared<PinnedCertificatesTrustEvaluator>(
          std::vector<SecCertificateRef>{world_->load(world_->root)}));
  // Cancelling the challenge ends the task as cancelled, code -999, which does not tell why. The
  // reason has to be read from the delegate.
  EXPECT_EQ(load(wrongPin, world_->nginx->httpsUrl("/headers")), -999);
  ASSERT_TRUE(wrongPin->failure());
  EXPECT_EQ(wrongPin->failure()->serverTrustReason()->kind, Kind::certificatePinningFailed);

  // Revocation lists are fetched while the session's handshake waits.
  const auto revocation = std::make_shared<EvaluatingDelegate>(
      std::make_shared<RevocationTrustEvaluator>(true, true, Options{Options::crlMethod}));
  const std::string revokedURL =
      "https://127.0.0.1:" + std::to_string(world_->port(Peer::revoked)) + "/";
  EXPECT_EQ(load(revocation, revokedURL), -999);
  ASSERT_TRUE(revocation->failure());
  const std::string goodURL = "https://127.0.0.1:" + std::to_string(world_->port(Peer::good)) + "/";
  // A delegate of its own, because the one above already holds the revoked peer's failure.
  const auto good = std::make_shared<EvaluatingDelegate>(
      std::make_shared<RevocationTrustEvaluator>(true, true, Options{Options::crlMethod}));
  EXPECT_EQ(load(good, goodURL), 200);
  EXPECT_FALSE(good->failure());
}

// ---- Through a Session: its manager names the evaluator for each host.

// The response, once it is there (a failed wait ends the test).
std::optional<DataResponse<SharedBytes>> throughSession(std::shared_ptr<ServerTrustManager> manager,
                                                        const std::string& url) {
  Session::Options options;
  options.serverTrustManager = std::move(manager);
  // Held until the function returns, so the session stays alive while the request runs.
  const auto session = Session::make(platform::URLSessionConfiguration::ephemeral(), options);
  // Shared with the handler: when the wait gives up, the request still ends
  // (the session going finishes it) and its handler runs after this returns.
  struct Arrival {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DataResponse<SharedBytes>> response;
  };
  const auto arrival = std::make_shared<Arrival>();
  // The handler runs on a queue of its own, not on this thread, which is blocked in the wait
  // below.
  session->request(url)->responseData(
      platform::dispatch::Queue::makeSerial("trust-test-completion"),
      [arrival](const DataResponse<SharedBytes>& r) {
        const std::lock_guard lock(arrival->mutex);
        arrival->response = r;
        arrival->changed.notify_all();
      });
  // The handler may have run before this line. The predicate is tested before waiting, so its
  // notification cannot be missed.
  std::unique_lock lock(arrival->mutex);
  EXPECT_TRUE(arrival->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return arrival->response.has_value(); }));
  // The response is copied while the lock is still held. The lock is then released before the
  // session goes, so a handler started by the session's end does not block on it.
  return arrival->response;
}

TEST_F(ServerTrustEvaluatorsTest, SessionsAskTheirManagerForTheHostsEvaluator) {
  using Evaluators = std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>>;
  const std::string url = world_->nginx->httpsUrl("/headers");
  const auto pinnedCA = std::make_shared<PinnedCertificatesTrustEvaluator>(
      std::vector<SecCertificateRef>{world_->load(world_->fixtureCA)});

  // The `true` makes an evaluator compulsory for each host. The map's key has to equal the host in
  // the URL, here 127.0.0.1.
  const auto accepted = throughSession(
      std::make_shared<ServerTrustManager>(true, Evaluators{{"127.0.0.1", pinnedCA}}), url);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->value()) << (accepted->error() ? accepted->error()->description() : "");
  ASSERT_TRUE(accepted->response);
  EXPECT_EQ(accepted->response->statusCode(), 200);

  // The default member accepts nginx's chain, so the rejection must come from the second one: the
  // root's key belongs to neither the leaf nor the fixture CA.
  const auto composite = std::make_shared<CompositeTrustEvaluator>(
      std::vector<std::shared_ptr<const ServerTrustEvaluating>>{
          std::make_shared<DefaultTrustEvaluator>(true),
          std::make_shared<PublicKeysTrustEvaluator>(std::vector<platform::SecKeyRef>{
              trust::publicKeyOfCertificate(world_->load(world_->root))})});
  const auto rejected = throughSession(
      std::make_shared<ServerTrustManager>(true, Evaluators{{"127.0.0.1", composite}}), url);
  ASSERT_TRUE(rejected && rejected->error());
  ASSERT_TRUE(rejected->error()->serverTrustReason()) << rejected->error()->description();
  EXPECT_EQ(rejected->error()->serverTrustReason()->kind, Kind::publicKeyPinningFailed);

  const auto unlisted = throughSession(
      std::make_shared<ServerTrustManager>(true, Evaluators{{"localhost", pinnedCA}}), url);
  ASSERT_TRUE(unlisted && unlisted->error() && unlisted->error()->serverTrustReason());
  EXPECT_EQ(unlisted->error()->serverTrustReason()->kind, Kind::noRequiredEvaluator);
  EXPECT_EQ(unlisted->error()->serverTrustReason()->host, "127.0.0.1");
}

TEST(ServerTrustBundle, ReadsDERCertificatesOfTheSixTypesOnly) {
  // This test has no fixture, so it asks for the world itself. That also keeps it working when it
  // is run alone.
  TrustWorld& world = TrustWorld::shared();
  pexamo::test::TempDir bundle("pneumatic-bundle");
  const auto ca = world.load(world.fixtureCA);
  const std::string der(ca->data().begin(), ca->data().end());
  bundle.writeFile("ca.cer", der);
  // The same certificate again, with an upper-case extension: the type is matched without regard
  // to case, and duplicates are kept.
  bundle.writeFile("ca-again.DER", der);
  bundle.writeFile("pem.crt", pexamo::test::readFile(world.fixtureCA));  // PEM: skipped
  bundle.writeFile("other.pem", der);                                    // other type: skipped
  // The type is right but the content cannot be parsed; the file is left out and does not make the
  // whole read fail.
  bundle.writeFile("broken.der", "not a certificate");
  bundle.writeFile("sub/deeper.cer", der);  // not in a subfolder
  const auto certificates = trust::bundleCertificates(bundle.path());
  // Of the six files written, only ca.cer and ca-again.DER count. Both hold the same bytes, so the
  // comparisons below do not depend on the order of the directory listing.
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(*certificates[0], *certificates[1]);
  EXPECT_EQ(*certificates[0], *ca);
  EXPECT_EQ(trust::bundlePublicKeys(bundle.path()).size(), 2u);
  // A missing directory gives an empty list, not an exception.
  EXPECT_TRUE(trust::bundleCertificates(bundle / "missing").empty());
  EXPECT_EQ(trust::mainBundleCertificateDirectory().filename(), "certs");
  // Without certificates in the main bundle, the evaluators have nothing to pin.
  EXPECT_THROW(PinnedCertificatesTrustEvaluator().evaluate(
                   testing::handshakeTrust(world.nginx->httpsPort(), "127.0.0.1"), "127.0.0.1"),
               PNError);
}

}  // namespace
}  // namespace pneumatic
