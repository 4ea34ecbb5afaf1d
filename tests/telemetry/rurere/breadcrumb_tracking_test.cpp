// Automatic breadcrumbs: the start crumb, the application's activation
// through the real notification centre, connectivity changes, and the
// asynchronous-stack switch.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/integrations/auto_breadcrumb_tracking_integration.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

namespace rurere {
namespace {

// Drives the automatic breadcrumb integration end to end and checks the crumbs that reach a
// delegate. The fixture puts its own notification centre into the shared dependency container. A
// test then installs the integration with a collecting delegate, posts activation names or calls
// the tracker directly, and reads back what was collected. The tests read right after posting,
// with no wait, so they count on crumbs being delivered before the post returns. The
// asynchronous-stack test needs none of this and checks a process-wide switch instead.
class CollectedBreadcrumbs final : public RurereBreadcrumbDelegate {
 public:
  void addBreadcrumb(const std::shared_ptr<RurereBreadcrumb>& breadcrumb) override {
    const std::lock_guard lock(mutex_);
    crumbs_.push_back(breadcrumb);
  }
  // Returns a copy taken under the lock, so a test can index and iterate it while further crumbs
  // arrive; those show up only in a later call.
  std::vector<std::shared_ptr<RurereBreadcrumb>> crumbs() const {
    const std::lock_guard lock(mutex_);
    return crumbs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RurereBreadcrumb>> crumbs_;
};

// Gives placeholder text instead of failing, so a mismatch shows in the EXPECT_EQ output.
// "<missing>" covers both an absent key and a value that holds no string.
std::string dataText(const RurereBreadcrumb& crumb, const char* key) {
  if (!crumb.data) return "<no data>";
  const auto* value = crumb.data->find(key);
  if (value == nullptr || value->string() == nullptr) return "<missing>";
  return *value->string();
}

class BreadcrumbTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    RurereDependencyContainer::reset();
    // A centre of the test's own, so that nothing else in the process posts
    // into it.
    center_ =
        std::make_shared<RurereNSNotificationCenterWrapper>(platform::NotificationCenter::make());
    // Has to follow the reset and come before a test installs its integration, so that the tracker
    // observes the centre that post() uses.
    RurereDependencyContainer::sharedInstance()->setNotificationCenterWrapper(center_);
  }
  void TearDown() override { RurereDependencyContainer::reset(); }

  void post(const std::string& name) { center_->postNotificationName(name); }
  void resign() { post(RurereNSNotificationCenterWrapper::willResignActiveNotificationName()); }
  void activate() { post(RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName()); }

  std::shared_ptr<RurereNSNotificationCenterWrapper> center_;
  std::shared_ptr<CollectedBreadcrumbs> sink_ = std::make_shared<CollectedBreadcrumbs>();
};

TEST_F(BreadcrumbTracking, StartThenBackgroundAndForegroundCrumbs) {
  const auto integration = std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(sink_);
  ASSERT_TRUE(integration->installWithOptions(RurereOptions()));
  resign();
  activate();
  const auto crumbs = sink_->crumbs();
  // Fatal on a mismatch, because the code below indexes up to crumbs[2].
  ASSERT_EQ(crumbs.size(), 3u);

  EXPECT_EQ(crumbs[0]->category, "started");
  EXPECT_EQ(crumbs[0]->type, "debug");
  EXPECT_EQ(crumbs[0]->message, "Breadcrumb Tracking");
  EXPECT_FALSE(crumbs[0]->data.has_value());

  const char* states[] = {"background", "foreground"};
  for (int i = 0; i < 2; ++i) {
    // The offset skips the start crumb: i = 0 reads crumbs[1], "background", and i = 1 reads
    // crumbs[2], "foreground".
    const auto& crumb = *crumbs[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(crumb.category, "app.lifecycle");
    EXPECT_EQ(crumb.type, "navigation");
    EXPECT_FALSE(crumb.message.has_value());
    EXPECT_EQ(dataText(crumb, "state"), states[i]);
    EXPECT_EQ(crumb.data->size(), 1u);
  }
  for (const auto& crumb : crumbs) EXPECT_EQ(crumb->level, RurereEventLevel::info);
}

TEST_F(BreadcrumbTracking, NothingAfterUninstallOrWhenSwitchedOff) {
  {
    const auto integration = std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(sink_);
    ASSERT_TRUE(integration->installWithOptions(RurereOptions()));
    integration->uninstall();
    activate();
    // The tracker can still be reached after uninstall, and a direct call to it must add nothing
    // either.
    integration->breadcrumbTracker()->connectivityChanged(true, "wifi");
    EXPECT_EQ(sink_->crumbs().size(), 1u) << "only the start crumb";
  }
  activate();  // the released tracker's observers are gone
  EXPECT_EQ(sink_->crumbs().size(), 1u);

  RurereOptions off;
  off.enableAutoBreadcrumbTracking = false;
  const auto disabled = std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(sink_);
  // A refused install leaves no tracker and sends no start crumb, so the count stays at the 1 left
  // by the first block.
  EXPECT_FALSE(disabled->installWithOptions(off));
  EXPECT_EQ(disabled->breadcrumbTracker(), nullptr);
  activate();
  EXPECT_EQ(sink_->crumbs().size(), 1u);
}

TEST_F(BreadcrumbTracking, ConnectivityChangesCarryTheTypeDescription) {
  const auto integration = std::make_shared<RurereAutoBreadcrumbTrackingIntegration>(sink_);
  const auto tracker = std::make_shared<RurereBreadcrumbTracker>();
  // Passing in the tracker lets the test report connectivity itself, without a real network
  // change.
  integration->installWithOptions(RurereOptions(), tracker);
  tracker->connectivityChanged(false, "none");
  tracker->connectivityChanged(true, "cellular");
  const auto crumbs = sink_->crumbs();
  ASSERT_EQ(crumbs.size(), 3u);
  const char* descriptions[] = {"none", "cellular"};
  for (int i = 0; i < 2; ++i) {
    const auto& crumb = *crumbs[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(crumb.category, "device.connectivity");
    EXPECT_EQ(crumb.type, "connectivity");
    EXPECT_EQ(crumb.level, RurereEventLevel::info);
    EXPECT_EQ(dataText(crumb, "connectivity"), descriptions[i]);
  }
}

TEST_F(BreadcrumbTracking, AReleasedDelegateGetsNothingAndNothingBreaks) {
  const auto tracker = std::make_shared<RurereBreadcrumbTracker>();
  {
    // The block holds the test's only reference to the delegate, so the calls after it run once
    // that reference is gone.
    auto delegate = std::make_shared<CollectedBreadcrumbs>();
    tracker->startWithDelegate(delegate);
    EXPECT_EQ(delegate->crumbs().size(), 1u);
  }
  activate();
  tracker->connectivityChanged(true, "wifi");
}

TEST(SwiftAsyncIntegration, InstalledOnlyWithTheOptionAndSwitchesStitching) {
  RurereSwiftAsyncIntegration integration;
  RurereOptions options;
  EXPECT_FALSE(integration.installWithOptions(options));
  EXPECT_FALSE(stack_cursor_async_stitching());
  options.swiftAsyncStacktraces = true;
  EXPECT_TRUE(integration.installWithOptions(options));
  EXPECT_TRUE(stack_cursor_async_stitching());
  // The switch outlives the integration object's options, so uninstall has to turn it back off.
  integration.uninstall();
  EXPECT_FALSE(stack_cursor_async_stitching());
}

}  // namespace
}  // namespace rurere
