// Automatic release-health sessions: started on activation, kept or renewed
// after a stay in the background depending on the tracking interval, ended
// on termination, a session left by an earlier run closed at start, and a
// crashed launch's session turned into a crashed one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/sessions/auto_session_tracking_integration.h"
#include "telemetry/rurere/sessions/session_crashed_handler.h"
#include "telemetry/rurere/sessions/session_tracker.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/hub_test_support.h"

namespace rurere {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand. Thread-safe.
class ManualDateProvider final : public RurereCurrentDateProvider {
 public:
  RurereDate date() const override { return RurereDate(RurereDate::duration(now_.load())); }
  void advance(std::chrono::milliseconds by) {
    // now_ counts ticks of RurereDate::duration, so the milliseconds are converted before the
    // atomic add.
    now_ += std::chrono::duration_cast<RurereDate::duration>(by).count();
  }

 private:
  std::atomic<RurereDate::rep> now_{
      std::chrono::duration_cast<RurereDate::duration>(std::chrono::seconds(1'800'000'000))
          .count()};
};

// The real wrapper, told that the last launch crashed after a given active
// time.
class CrashedLaunchWrapper final : public RurereCrashWrapper {
 public:
  explicit CrashedLaunchWrapper(bool crashed) : crashed_(crashed) {}
  bool crashedLastLaunch() const override { return crashed_; }
  // The crashed session is expected to end this many seconds before the present, which is the
  // clock_->date() - 5s checked below.
  double activeDurationSinceLastCrash() const override { return 5.0; }

 private:
  bool crashed_;
};

class SessionTrackingTest : public ::testing::Test {
 protected:
  // The container is shared by the process, so its date provider and notification centre are saved
  // before the test's own replace them, and the hub is built afterwards.
  void SetUp() override {
    container_ = RurereDependencyContainer::sharedInstance();
    previousDates_ = container_->dateProvider();
    previousCenter_ = container_->notificationCenterWrapper();
    container_->setDateProvider(clock_);
    container_->setNotificationCenterWrapper(center_);
    makeHub(false);
  }
  void TearDown() override {
    // The integration goes before the hub and the container's providers are put back, so it does
    // not outlive the setup it was installed in.
    integration_.reset();
    RurereSDK::setCurrentHub(nullptr);
    container_->setDateProvider(previousDates_);
    container_->setNotificationCenterWrapper(previousCenter_);
  }

  // Builds hub and crash wrapper together, so that a test can hand crashWrapper_ to the crashed
  // handler and both go by the same answer about the last launch. A later call replaces the hub
  // from SetUp.
  void makeHub(bool crashedLastLaunch) {
    crashWrapper_ = std::make_shared<CrashedLaunchWrapper>(crashedLastLaunch);
    hub_ = std::make_shared<RurereHub>(rig_.client, std::make_shared<RurereScope>(), crashWrapper_);
    RurereSDK::setCurrentHub(hub_);
  }

  void install() {
    integration_ = std::make_unique<RurereAutoSessionTrackingIntegration>();
    ASSERT_TRUE(integration_->installWithOptions(*rig_.options));
  }

  void post(const std::string& name) { center_->postNotificationName(name); }
  void activate() { post(RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName()); }
  void resign() { post(RurereNSNotificationCenterWrapper::willResignActiveNotificationName()); }
  void terminate() { post(RurereNSNotificationCenterWrapper::willTerminateNotificationName()); }

  // Covers everything sent since the test began, so rounds of a loop in one test see each other's
  // items.
  std::vector<nlohmann::json> sessions() const {
    return testing::itemsOfType(*rig_.transport, "session");
  }
  std::vector<nlohmann::json> sessionsWithStatus(const std::string& status) const {
    std::vector<nlohmann::json> result;
    for (const auto& s : sessions()) {
      if (s["status"] == status) result.push_back(s);
    }
    return result;
  }

  // cache_ is declared before rig_ because rig_ takes its path when it is built.
  pexamo::test::TempDir cache_{"sessions"};
  testing::ClientRig rig_{cache_.path()};
  std::shared_ptr<ManualDateProvider> clock_ = std::make_shared<ManualDateProvider>();
  // A notification centre of its own keeps the posts away from observers outside the test.
  std::shared_ptr<RurereNSNotificationCenterWrapper> center_ =
      std::make_shared<RurereNSNotificationCenterWrapper>(
          std::make_shared<platform::NotificationCenter>());
  std::shared_ptr<RurereDependencyContainer> container_;
  std::shared_ptr<RurereCurrentDateProvider> previousDates_;
  std::shared_ptr<RurereNSNotificationCenterWrapper> previousCenter_;
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::shared_ptr<RurereHub> hub_;
  std::unique_ptr<RurereAutoSessionTrackingIntegration> integration_;
};

TEST_F(SessionTrackingTest, ActivationStartsOneSessionHowEverOftenItIsSignalled) {
  install();
  EXPECT_EQ(hub_->session(), nullptr);
  activate();
  const auto session = hub_->session();
  ASSERT_NE(session, nullptr);
  // The repeated signal and the hybrid one must neither replace the session nor send another
  // update: still one item.
  activate();
  post(RurereSessionTracker::kHybridSdkDidBecomeActive);
  EXPECT_EQ(hub_->session()->sessionId(), session->sessionId());
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(SessionTrackingTest, HybridActivationAloneStartsTheSession) {
  install();
  post(RurereSessionTracker::kHybridSdkDidBecomeActive);
  EXPECT_NE(hub_->session(), nullptr);
}

TEST_F(SessionTrackingTest, ReturnWithinTheIntervalKeepsTheSessionLaterOnesRenewIt) {
  install();
  activate();
  const auto first = hub_->session()->sessionId();

  // Resigning stores the present time through the file manager; the next activation clears it
  // again, whether the session is kept or renewed.
  resign();
  const RurereDate resignedAt = clock_->date();
  EXPECT_EQ(rig_.fileManager->readTimestampLastInForeground(), resignedAt);
  // The limit is 30 seconds and counts as reached at exactly 30,000 ms: 29,999 keeps the session,
  // 30,000 renews it.
  clock_->advance(29'999ms);
  activate();
  EXPECT_EQ(hub_->session()->sessionId(), first);
  EXPECT_FALSE(rig_.fileManager->readTimestampLastInForeground());
  EXPECT_TRUE(sessionsWithStatus("exited").empty());

  resign();
  const RurereDate secondResign = clock_->date();
  clock_->advance(30'000ms);
  activate();
  ASSERT_NE(hub_->session(), nullptr);
  EXPECT_NE(hub_->session()->sessionId(), first);
  const auto exited = sessionsWithStatus("exited");
  ASSERT_EQ(exited.size(), 1u);
  // The old session ends when the app left the foreground, not 30 seconds later when it came back.
  EXPECT_EQ(exited[0]["timestamp"], iso8601_string_from_date(secondResign));
  EXPECT_FALSE(rig_.fileManager->readTimestampLastInForeground());
}

TEST_F(SessionTrackingTest, TerminationEndsTheSessionAtTheLastForegroundMoment) {
  struct Case {
    bool resignFirst;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.resignFirst ? "after resign" : "in foreground");
    install();
    activate();
    // With a resign first, the session ends at this time; otherwise at terminatedAt, 7 seconds
    // later. The gap makes a mix-up visible.
    const RurereDate resignedAt = clock_->date();
    if (c.resignFirst) resign();
    clock_->advance(7s);
    const RurereDate terminatedAt = clock_->date();
    terminate();
    const auto exited = sessionsWithStatus("exited");
    ASSERT_FALSE(exited.empty());
    // Both rounds share one transport, so the exited session of this round is the last in the
    // list.
    EXPECT_EQ(exited.back()["timestamp"],
              iso8601_string_from_date(c.resignFirst ? resignedAt : terminatedAt));
    EXPECT_EQ(hub_->session(), nullptr);
    EXPECT_FALSE(rig_.fileManager->readTimestampLastInForeground());
    integration_.reset();
  }
}

TEST_F(SessionTrackingTest, SessionLeftByAnEarlierRunIsClosedAtStart) {
  struct Case {
    bool storedTime;
    std::string status;
  };
  // A stored background time tells when the earlier run was left, so its session counts as exited
  // at that moment. Without one the end is unknown and the session becomes abnormal.
  for (const Case& c : {Case{true, "exited"}, Case{false, "abnormal"}}) {
    SCOPED_TRACE(c.status);
    // The earlier run: a session on disk, maybe a background time, no end.
    const auto earlier = RurereSession::initWithReleaseName("app@1.0", "did");
    rig_.fileManager->storeCurrentSession(*earlier);
    const RurereDate leftAt = clock_->date();
    if (c.storedTime) rig_.fileManager->storeTimestampLastInForeground(leftAt);
    // The minute in between separates leftAt from the time of the install, so the check shows that
    // the stored time was used.
    clock_->advance(60s);

    install();
    const auto closed = sessionsWithStatus(c.status);
    // The rounds use different statuses, so each finds exactly one item. No activation is posted:
    // installing alone closes the old session.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["sid"], *earlier->serialize().find("sid")->string());
    if (c.storedTime) {
      EXPECT_EQ(closed[0]["timestamp"], iso8601_string_from_date(leftAt));
    }
    EXPECT_FALSE(rig_.fileManager->readTimestampLastInForeground());
    EXPECT_EQ(rig_.fileManager->readCurrentSession(), nullptr);
    integration_.reset();
  }
}

TEST_F(SessionTrackingTest, CrashedLaunchTurnsTheLeftSessionIntoACrashedOne) {
  // SetUp made a hub for a clean launch; this replaces it and crashWrapper_ before the handler
  // uses the wrapper.
  makeHub(true);
  const auto earlier = RurereSession::initWithReleaseName("app@1.0", "did");
  rig_.fileManager->storeCurrentSession(*earlier);

  // Has to run before install(): with the session still on disk and no stored background time,
  // tracking would close it as abnormal instead. The handler moves it from the current to the
  // crashed place.
  RurereSessionCrashedHandler(crashWrapper_).endCurrentSessionAsCrashedWhenCrashOrOOM();
  const auto crashed = rig_.fileManager->readCrashedSession();
  ASSERT_NE(crashed, nullptr);
  EXPECT_EQ(crashed->sessionId(), earlier->sessionId());
  EXPECT_EQ(crashed->status(), RurereSessionState::crashed);
  EXPECT_EQ(crashed->timestamp(), clock_->date() - 5s);
  EXPECT_EQ(rig_.fileManager->readCurrentSession(), nullptr);

  // Session tracking then finds nothing left to close as abnormal.
  install();
  EXPECT_TRUE(sessionsWithStatus("abnormal").empty());
  activate();
  EXPECT_NE(hub_->session(), nullptr);
}

TEST_F(SessionTrackingTest, CleanLaunchLeavesTheSessionForTracking) {
  const auto earlier = RurereSession::initWithReleaseName("app@1.0", "did");
  rig_.fileManager->storeCurrentSession(*earlier);
  // The wrapper from SetUp reports no crash, so the handler leaves the current session stored and
  // writes no crashed one.
  RurereSessionCrashedHandler(crashWrapper_).endCurrentSessionAsCrashedWhenCrashOrOOM();
  EXPECT_EQ(rig_.fileManager->readCrashedSession(), nullptr);
  ASSERT_NE(rig_.fileManager->readCurrentSession(), nullptr);
}

TEST_F(SessionTrackingTest,
       UninstalledTrackerIgnoresNotificationsAndDisabledOptionInstallsNothing) {
  install();
  integration_->uninstall();
  // After the uninstall, the same signal that starts a session elsewhere must do nothing.
  activate();
  EXPECT_EQ(hub_->session(), nullptr);

  // The option is checked at install: with it off, install returns false and no tracker is
  // created.
  rig_.options->enableAutoSessionTracking = false;
  RurereAutoSessionTrackingIntegration disabled;
  EXPECT_FALSE(disabled.installWithOptions(*rig_.options));
  EXPECT_EQ(disabled.tracker(), nullptr);
}

}  // namespace
}  // namespace rurere
