// The hub: release-health sessions, error counting, session updates carried
// by envelopes, breadcrumbs and transactions, observed through a transport
// that records what the client hands it.
#include "telemetry/rurere/hub/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/hub_test_support.h"

namespace rurere {
namespace {

using testing::ClientRig;

// Polls until the condition holds; false after a generous limit.
bool eventually(const std::function<bool()>& condition) {
  // A steady clock keeps the limit at 20 seconds even if the system time is changed while the test
  // waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    // The limit is looked at after the condition has failed, so the condition runs at least once
    // and a result that is already there costs no sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so recorded envelopes and the stored session
// never leak from one test into another. Within one test, though, every hub from makeHub() shares
// the rig's client, transport and file manager, so tests that loop over cases must count from a
// starting point or end their session.
class HubTest : public ::testing::Test {
 protected:
  // Each call pairs the shared client with a fresh scope, so scope data set through one hub does
  // not reach the next.
  std::shared_ptr<RurereHub> makeHub() {
    return std::make_shared<RurereHub>(rig.client, std::make_shared<RurereScope>());
  }
  // Returns a parsed snapshot in sending order. Call it again after further hub calls, because an
  // earlier result does not grow.
  std::vector<nlohmann::json> sessions() const {
    return testing::itemsOfType(*rig.transport, "session");
  }

  // Must stay declared before `rig`: members are initialized in declaration order and the rig
  // needs the path. Destruction runs the other way round, so the folder outlives the rig's own
  // members.
  pexamo::test::TempDir cache{"hub"};
  ClientRig rig{cache.path()};
};

// Two starts give three session items: the first session's opening, the second's opening, then the
// first again as exited. The checks on `sent` below pin that order by comparing session ids.
TEST_F(HubTest, StartSessionSendsTheNewSessionBeforeEndingThePrevious) {
  const auto hub = makeHub();
  // Set before the session starts, because the environment is expected in the very first session
  // item, under `attrs`.
  hub->scope()->setEnvironment("scope-env");
  hub->startSession();
  const auto first = hub->session();
  ASSERT_TRUE(first);
  // The running session is also on disk, under the same id as the one in memory.
  EXPECT_EQ(rig.fileManager->readCurrentSession()->sessionId(), first->sessionId());
  hub->startSession();
  const auto sent = sessions();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["status"], "ok");
  EXPECT_EQ(sent[0]["init"], true);
  EXPECT_EQ(sent[0]["attrs"]["environment"], "scope-env");
  EXPECT_EQ(sent[1]["status"], "ok");
  EXPECT_NE(sent[1]["sid"], sent[0]["sid"]);
  EXPECT_EQ(sent[2]["sid"], sent[0]["sid"]);
  EXPECT_EQ(sent[2]["status"], "exited");

  // Ending without a successor must clear both places, the hub's session and the stored copy, and
  // send one last item for the second session.
  hub->endSession();
  EXPECT_EQ(hub->session(), nullptr);
  EXPECT_EQ(rig.fileManager->readCurrentSession(), nullptr);
  EXPECT_EQ(sessions().back()["status"], "exited");
  EXPECT_EQ(sessions().back()["sid"], sent[1]["sid"]);
}

TEST_F(HubTest, StartSessionWithoutReleaseDoesNothing) {
  // The rig handed this same options object to the client, so the change takes effect without
  // building a new client.
  rig.options->releaseName.reset();
  const auto hub = makeHub();
  hub->startSession();
  EXPECT_EQ(hub->session(), nullptr);
  EXPECT_TRUE(rig.transport->envelopes().empty());
}

// With tracking on, the two early errors move into the session: it starts at 2 and the hub's
// counter drops to 0. With tracking off, the session starts at 0 and the counter stays at 2 until
// the session ends.
TEST_F(HubTest, ErrorsBeforeASessionCarryOverOnlyWithAutoSessionTracking) {
  for (const bool tracking : {true, false}) {
    SCOPED_TRACE(tracking);
    rig.options->enableAutoSessionTracking = tracking;
    const auto hub = makeHub();
    hub->captureError(platform::Error::make("D", 1));
    hub->captureError(platform::Error::make("D", 2));
    EXPECT_EQ(hub->errorsBeforeSession(), 2u);
    hub->startSession();
    EXPECT_EQ(hub->session()->errors(), tracking ? 2u : 0u);
    EXPECT_EQ(hub->errorsBeforeSession(), tracking ? 0u : 2u);
    // Ending the session resets the counter in both cases. With tracking off this is the step that
    // takes it from 2 to 0.
    hub->endSessionWithTimestamp(std::chrono::system_clock::now());
    EXPECT_EQ(hub->errorsBeforeSession(), 0u);
  }
}

TEST_F(HubTest, ErrorDuringASessionTravelsWithTheCountedSession) {
  const auto hub = makeHub();
  hub->startSession();
  // startSession has already sent an envelope of its own, so the new one is counted from here.
  const auto before = rig.transport->envelopes().size();
  ASSERT_NE(hub->captureError(platform::Error::make("D", 1)), RurereId::empty());
  EXPECT_EQ(hub->session()->errors(), 1u);
  // The raised count is written to disk as well as kept in memory, so the stored copy does not lag
  // behind.
  EXPECT_EQ(rig.fileManager->readCurrentSession()->errors(), 1u);
  const auto envelopes = rig.transport->itemTypes();
  ASSERT_EQ(envelopes.size(), before + 1);
  // Event and session share one envelope, in this order. Two separate envelopes would already fail
  // the size check above.
  EXPECT_EQ(envelopes.back(), (std::vector<std::string>{"event", "session"}));
  EXPECT_EQ(sessions().back()["errors"], 1);
}

// One exception before the session and one during it add up to 2, since the first is carried over
// when the session starts.
TEST_F(HubTest, ExceptionsCountLikeErrors) {
  const auto hub = makeHub();
  hub->captureException({"E", "before", {}});
  EXPECT_EQ(hub->errorsBeforeSession(), 1u);
  hub->startSession();
  hub->captureException({"E", "during", {}});
  EXPECT_EQ(hub->session()->errors(), 2u);
  EXPECT_EQ(rig.transport->itemTypes().back(), (std::vector<std::string>{"event", "session"}));
}

// Four threads with ten errors each give 40 before the session. These carry over, and the second
// round brings the session to 80. A single lost increment in either phase breaks an equality.
TEST_F(HubTest, ConcurrentErrorsAreAllCounted) {
  const auto hub = makeHub();
  constexpr int kThreads = 4;
  constexpr int kErrorsEach = 10;
  const auto captureAll = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kErrorsEach; ++i) hub->captureError(platform::Error::make("D", i));
      });
    }
    // Joining here means that both counts are read after every capture has returned, and that the
    // threads never outlive the locals they reference.
    for (auto& thread : threads) thread.join();
  };
  captureAll();
  EXPECT_EQ(hub->errorsBeforeSession(), static_cast<std::uint64_t>(kThreads * kErrorsEach));
  hub->startSession();
  captureAll();
  EXPECT_EQ(hub->session()->errors(), static_cast<std::uint64_t>(2 * kThreads * kErrorsEach));
}

TEST_F(HubTest, ErrorDroppedByBeforeSendIsNotCountedInTheSession) {
  // A null result from the callback drops the event. The capture then returns the empty id, and
  // the session's error count must stay at 0.
  rig.options->beforeSend = [](std::shared_ptr<RurereEvent>) {
    return std::shared_ptr<RurereEvent>();
  };
  const auto hub = makeHub();
  hub->startSession();
  EXPECT_EQ(hub->captureError(platform::Error::make("D", 1)), RurereId::empty());
  EXPECT_EQ(hub->session()->errors(), 0u);
}

TEST_F(HubTest, EnvelopesWithErrorsUpdateTheSession) {
  // An empty `status` means that no session item is expected, and `errors` is compared just for
  // rows with status "ok". The 0 in the crashed row is therefore not checked.
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> types;
    std::string status;
    std::uint64_t errors;
    bool newSession;
  };
  const Case cases[] = {
      {"warning passes", R"({"level":"warning"})", {"event"}, "", 0, false},
      {"handled error counts",
       R"({"level":"error","exception":{"values":[{"mechanism":{"handled":true}},{}]}})",
       {"event", "session"},
       "ok",
       1,
       false},
      {"missing level reads as error", R"({})", {"event", "session"}, "ok", 1, false},
      {"unhandled crashes the session",
       R"({"level":"fatal","exception":{"values":[{"mechanism":{"handled":false}}]}})",
       {"event", "session"},
       "crashed",
       0,
       true},
      {"unreadable event passes", "not json", {"event"}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = makeHub();
    hub->startSession();
    const auto sid = hub->session()->sessionId();
    // Starting the session has already sent something, and earlier cases left their envelopes in
    // the same transport, so the search below begins at this index.
    const auto before = rig.transport->envelopes().size();
    hub->captureEnvelope(std::make_shared<RurereEnvelope>(
        RurereEnvelopeHeader::empty(), RurereEnvelope::Items{testing::itemOf("event", c.payload)}));
    const auto envelopes = rig.transport->envelopes();
    ASSERT_GT(envelopes.size(), before);
    // One capture may lead to more than one envelope, because the crash case also opens a new
    // session. The wanted envelope is recognized by its first item being the event.
    std::shared_ptr<RurereEnvelope> withEvent;
    for (auto i = before; i < envelopes.size(); ++i) {
      if (envelopes[i]->items().front()->header()->type() == "event") withEvent = envelopes[i];
    }
    ASSERT_TRUE(withEvent);
    std::vector<std::string> types;
    for (const auto& item : withEvent->items()) types.push_back(item->header()->type());
    EXPECT_EQ(types, c.types);
    if (!c.status.empty()) {
      // The session update is appended after the event, so it is the last item. The type list
      // compared above has already confirmed that.
      const auto session = testing::itemJson(*withEvent->items().back());
      EXPECT_EQ(session["status"], c.status);
      // `sid` was taken before the capture, so a crash must be reported on the session that was
      // running then, even though the hub has moved on to a new one.
      EXPECT_EQ(session["sid"], uuid_string(sid));
      if (c.status == "ok") {
        EXPECT_EQ(session["errors"], c.errors);
      }
    }
    ASSERT_TRUE(hub->session());
    // A hub must hold a session in every case. Its id differs from the old one just in the crash
    // case.
    EXPECT_EQ(hub->session()->sessionId() != sid, c.newSession);
    // Clears the stored session too, which the next case's hub would otherwise share through the
    // file manager.
    hub->endSession();
  }
}

TEST_F(HubTest, CachedSessionIsClosedAsAbnormalWithoutATimestamp) {
  const auto cached = RurereSession::initWithReleaseName("app@1.0", "d");
  // Writing the session straight to disk stands in for one left behind by an earlier run; this hub
  // never starts a session itself.
  rig.fileManager->storeCurrentSession(*cached);
  const auto hub = makeHub();
  // With no end time known, the session is reported as abnormal with a duration of 0.0, and the
  // stored copy is removed.
  hub->closeCachedSessionWithTimestamp(std::nullopt);
  EXPECT_EQ(rig.fileManager->readCurrentSession(), nullptr);
  const auto sent = sessions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "abnormal");
  EXPECT_EQ(sent[0]["duration"], 0.0);
  // The first call emptied the store, so this one finds nothing to close and the number of sent
  // sessions stays at 1.
  hub->closeCachedSessionWithTimestamp(std::chrono::system_clock::now());
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(HubTest, BreadcrumbsPassBeforeBreadcrumbAndRespectZeroCapacity) {
  int calls = 0;
  rig.options->beforeBreadcrumb =
      [&](std::shared_ptr<RurereBreadcrumb> crumb) -> std::shared_ptr<RurereBreadcrumb> {
    ++calls;
    // Returning null discards the breadcrumb. The callback still ran for it, hence two calls but
    // one stored breadcrumb.
    return crumb->message == "drop" ? nullptr : crumb;
  };
  const auto hub = makeHub();
  auto keep = std::make_shared<RurereBreadcrumb>();
  keep->message = "keep";
  auto drop = std::make_shared<RurereBreadcrumb>();
  drop->message = "drop";
  hub->addBreadcrumb(keep);
  hub->addBreadcrumb(drop);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(hub->scope()->breadcrumbs().size(), 1u);
  EXPECT_EQ(hub->scope()->breadcrumbs()[0]->message, "keep");

  // With a capacity of 0 the breadcrumb is turned away before the callback is asked, so `calls`
  // stays at 2.
  rig.options->maxBreadcrumbs = 0;
  hub->addBreadcrumb(keep);
  EXPECT_EQ(calls, 2);

  // A hub built without a scope still offers a usable one. Without a client, the breadcrumb is not
  // stored in it.
  const auto empty = std::make_shared<RurereHub>(nullptr, nullptr);
  empty->addBreadcrumb(keep);
  EXPECT_TRUE(empty->scope()->breadcrumbs().empty());
}

TEST_F(HubTest, WithoutAClientNothingIsCaptured) {
  const auto hub = std::make_shared<RurereHub>(nullptr, nullptr);
  EXPECT_EQ(hub->getCurrentSpan(), nullptr);
  EXPECT_EQ(hub->captureMessage("m"), RurereId::empty());
  EXPECT_EQ(hub->captureError(platform::Error::make("D", 1)), RurereId::empty());
  hub->startSession();
  EXPECT_EQ(hub->session(), nullptr);
  bool configured = false;
  // The callback must not run at all without a client, so code that relies on its side effects
  // cannot assume they happened.
  hub->configureScope([&](RurereScope&) { configured = true; });
  EXPECT_FALSE(configured);
}

TEST_F(HubTest, UnsampledTransactionIsCountedAndSampledOneIsSent) {
  // A rate of 1.0 would keep everything, so the loss recorded below comes from the explicit `no`
  // decision carried by the transaction context.
  rig.options->setTracesSampleRate(1.0);
  const auto hub = makeHub();
  const auto unsampled =
      RurereTracer::make(RurereTransactionContext("t", "op", RurereSampleDecision::no), hub);
  hub->captureTransaction(
      std::make_shared<RurereTransaction>(unsampled, std::vector<std::shared_ptr<RurereSpan>>{}),
      hub->scope());
  EXPECT_EQ(rig.transport->lost(),
            (std::vector<std::pair<RurereDataCategory, RurereDiscardReason>>{
                {RurereDataCategory::transaction, RurereDiscardReason::sampleRate}}));

  // The last argument binds the new transaction to the scope, which is what lets getCurrentSpan()
  // return it.
  const auto tracer = hub->startTransactionWithName("checkout", "ui.load", true);
  EXPECT_EQ(hub->getCurrentSpan(), tracer);
  EXPECT_EQ(tracer->sampled(), RurereSampleDecision::yes);
  tracer->finish();
  // The envelope may reach the transport after finish() has returned, so the test polls instead of
  // checking at once.
  ASSERT_TRUE(eventually([&] { return !rig.transport->envelopes().empty(); }));
  EXPECT_EQ(rig.transport->itemTypes().front().front(), "transaction");
}

TEST_F(HubTest, MetricsCarryDefaultTagsAndGoOutOnFlush) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    rig.options->enableMetrics = enabled;
    rig.options->environment = "Release";
    const auto hub = makeHub();
    EXPECT_EQ(hub->getDefaultTagsForMetrics(),
              (MetricTags{{"release", "app@1.0"}, {"environment", "Release"}}));
    // Both rounds record into the same transport, so the expected growth is relative: one envelope
    // with metrics enabled, none with them disabled.
    const auto before = rig.transport->envelopes().size();
    hub->metrics()->incrementWithKey("clicks");
    // The increment is aggregated first; flushing hands it to the transport without waiting for a
    // periodic send.
    hub->flush(1.0);
    const auto envelopes = rig.transport->envelopes();
    ASSERT_EQ(envelopes.size(), before + (enabled ? 1 : 0));
    if (enabled) {
      const auto& item = *envelopes.back()->items().front();
      EXPECT_EQ(item.header()->type(), "statsd");
      // Metric items hold plain text, not JSON, so the payload is searched as a string for the key
      // and the release tag.
      const std::string text(item.data().begin(), item.data().end());
      EXPECT_NE(text.find("clicks"), std::string::npos);
      EXPECT_NE(text.find("release:app@1.0"), std::string::npos);
    }
    hub->close();
  }
}

TEST_F(HubTest, IntegrationsAreTrackedAndUninstalledOnce) {
  // Counts its uninstalls, so that a repeated removal shows up as a number above 1.
  struct Counting final : RurereIntegrationProtocol {
    bool installWithOptions(const RurereOptions&) override { return true; }
    void uninstall() override { ++uninstalls; }
    int uninstalls = 0;
  };
  const auto hub = makeHub();
  const auto integration = std::make_shared<Counting>();
  hub->addInstalledIntegration(integration, "RurereCountingIntegration");
  EXPECT_TRUE(hub->hasIntegration("RurereCountingIntegration"));
  EXPECT_TRUE(hub->isIntegrationInstalled(typeid(Counting)));
  hub->removeAllIntegrations();
  // The first call has emptied the list, so the second finds nothing to uninstall and the count
  // stays at 1.
  hub->removeAllIntegrations();
  EXPECT_EQ(integration->uninstalls, 1);
  EXPECT_TRUE(hub->installedIntegrationNames().empty());
}

}  // namespace
}  // namespace rurere
