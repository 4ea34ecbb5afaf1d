// The SDK entry: start with a DSN against the reporting endpoint stand-in (a
// real HTTP server on loopback), integrations by name, and close.
#include "telemetry/rurere/sdk/sdk.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/integration_registry.h"
#include "telemetry/rurere/sdk/private_sdk_only.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

// Keeps every log line.
class CapturingLog final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& message) override {
    // The lock lets lines arrive from another thread while a test reads; mutex_ is mutable so that
    // the const readers can take it too.
    const std::lock_guard lock(mutex_);
    lines_.push_back(message);
  }
  int count(const std::string& part) const {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(const std::string& part) const {
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Counts installs and uninstalls in static members because the registry's factory builds the
// instances and the tests hold no pointer to them. The counters are not reset between tests, so
// compare a value taken before with one taken after.
class FlagIntegration final : public RurereIntegrationProtocol {
 public:
  static inline std::atomic<int> installs{0};
  static inline std::atomic<int> uninstalls{0};
  bool installWithOptions(const RurereOptions&) override {
    ++installs;
    return true;
  }
  void uninstall() override { ++uninstalls; }
};

// Returns false from install, which must keep it out of the hub's installed names. Its uninstall
// fails the running test, so a close that reaches a refused integration shows up at once.
class RefusingIntegration final : public RurereIntegrationProtocol {
 public:
  bool installWithOptions(const RurereOptions&) override { return false; }
  void uninstall() override { ADD_FAILURE() << "a refused integration is never uninstalled"; }
};

class SdkTest : public ::testing::Test {
 protected:
  // The log output and the registry are shared by the whole process, so the old output is saved
  // before the test's own is set. Both test integrations are registered by name so that
  // setIntegrations can refer to them.
  void SetUp() override {
    previousLog_ = RurereLog::logOutput();
    RurereLog::setLogOutput(log_);
    RurereIntegrationRegistry::shared().registerClass(
        "RurereFlagIntegration", [] { return std::make_shared<FlagIntegration>(); });
    RurereIntegrationRegistry::shared().registerClass(
        "RurereRefusingIntegration", [] { return std::make_shared<RefusingIntegration>(); });
  }
  void TearDown() override {
    // Closing comes first, while the test's log output and the registered names are still in
    // place. The level is reset last because some tests turn debug logging on.
    RurereSDK::close();
    RurereIntegrationRegistry::shared().unregisterClass("RurereFlagIntegration");
    RurereIntegrationRegistry::shared().unregisterClass("RurereRefusingIntegration");
    RurereLog::setLogOutput(previousLog_);
    RurereLog::configure(false, RurereEventLevel::debug);
  }

  std::shared_ptr<CapturingLog> log_ = std::make_shared<CapturingLog>();
  std::shared_ptr<RurereLogOutputProtocol> previousLog_;
  pexamo::test::TempDir cache_{"sdk"};
};

TEST_F(SdkTest, CaptureBeforeStartGoesNowhere) {
  // An earlier test in the same process may have started the SDK, so the test begins by closing
  // it. The last check shows that a capture without a start does not enable it.
  RurereSDK::close();
  EXPECT_FALSE(RurereSDK::isEnabled());
  EXPECT_EQ(RurereSDK::span(), nullptr);
  EXPECT_EQ(RurereSDK::captureMessage("early"), RurereId::empty());
  EXPECT_FALSE(RurereSDK::isEnabled());
}

TEST_F(SdkTest, StartWithDsnAndEnvironmentSendsEventsToTheEndpoint) {
  testing::ReportingEndpoint endpoint;
  // The start count runs on across tests, so only its growth by 1 can be checked.
  const auto invocations = RurereSDK::startInvocations();
  const std::string cache = cache_.path().string();
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(endpoint.dsn());
    options.environment = "Release";
    options.releaseName = "pexamo@1.0";
    options.cacheDirectoryPath = cache;
    options.debug = true;
    // One name for each outcome: installed, unknown and skipped, refused, and a repeat that is
    // skipped. Only RurereFlagIntegration is left in the hub's names.
    options.setIntegrations({"RurereFlagIntegration", "RurereNoSuchIntegration",
                             "RurereRefusingIntegration", "RurereFlagIntegration"});
    options.initialScope = [](std::shared_ptr<RurereScope> scope) {
      // The value comes first and the key second, so the event ends up with tags["initial"] equal
      // to "yes".
      scope->setTagValue("yes", "initial");
      return scope;
    };
  });
  EXPECT_TRUE(RurereSDK::isEnabled());
  EXPECT_EQ(RurereSDK::startInvocations(), invocations + 1);
  EXPECT_TRUE(RurereSDK::startTimestamp());
  EXPECT_TRUE(log_->contains("Starting SDK..."));
  EXPECT_TRUE(log_->contains("couldn't find \"RurereNoSuchIntegration\" -> skipping."));
  EXPECT_TRUE(log_->contains("already installed \"RurereFlagIntegration\" -> skipping."));
  const auto hub = RurereSDK::currentHub();
  EXPECT_EQ(hub->installedIntegrationNames(), (std::set<std::string>{"RurereFlagIntegration"}));

  const auto id = RurereSDK::captureMessage("hello from the test");
  ASSERT_NE(id, RurereId::empty());
  // The received count below is read without waiting, so the event has to be delivered by the time
  // flush returns.
  RurereSDK::flush(10.0);
  nlohmann::json event;
  // Requests are numbered from 1, and the event need not be in the first one. The loop stops at
  // the body whose event_id matches; without a match the last parsed value stays and one of the
  // checks below fails.
  for (int n = 1; n <= endpoint.receivedCount(); ++n) {
    const auto body = testing::ReportingEndpoint::body(*endpoint.received(n));
    std::size_t start = 0;
    for (int line = 0; line < 3 && start != std::string::npos; ++line) {
      const auto end = body.find('\n', start);
      const auto text = body.substr(start, end == std::string::npos ? end : end - start);
      if (line == 2) event = nlohmann::json::parse(text, nullptr, false);
      start = end == std::string::npos ? end : end + 1;
    }
    if (event.is_object() && event.value("event_id", "") == id.rurereIdString()) break;
  }
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["event_id"], id.rurereIdString());
  EXPECT_EQ(event["environment"], "Release");
  EXPECT_EQ(event["release"], "pexamo@1.0");
  EXPECT_EQ(event["tags"]["initial"], "yes");
  // The reported name drops the prefix and suffix: RurereFlagIntegration becomes Flag.
  EXPECT_EQ(event["sdk"]["integrations"], nlohmann::json::array({"Flag"}));

  const auto uninstallsBefore = FlagIntegration::uninstalls.load();
  RurereSDK::close();
  EXPECT_EQ(FlagIntegration::uninstalls.load(), uninstallsBefore + 1);
  EXPECT_FALSE(RurereSDK::isEnabled());
  EXPECT_FALSE(RurereSDK::startTimestamp());
  // Closing replaces the current hub and also takes the client from the old one, so code still
  // holding the old hub has no client to send through.
  EXPECT_NE(RurereSDK::currentHub(), hub);
  EXPECT_EQ(RurereSDK::currentHub()->getClient(), nullptr);
  EXPECT_EQ(hub->getClient(), nullptr);
  EXPECT_TRUE(log_->contains("SDK closed!"));
}

TEST_F(SdkTest, DefaultIntegrationsInstallByNameAndUninstallOnClose) {
  testing::ReportingEndpoint endpoint;
  const std::string cache = cache_.path().string();
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(endpoint.dsn());
    options.environment = "Release";
    options.cacheDirectoryPath = cache;
    options.debug = true;
    // The crash recorder stays out of the test runner; sdk_start_test runs
    // the full default list in child processes.
    options.enableCrashHandler = false;
  });
  ASSERT_TRUE(RurereSDK::isEnabled());
  const auto names = RurereSDK::currentHub()->installedIntegrationNames();
  EXPECT_TRUE(names.count("RurereAutoBreadcrumbTrackingIntegration"));
  // Which default integrations are registered may differ by build, so a registered name is passed
  // over and any other must have left its skip message in the log.
  for (const auto& name : RurereOptions::defaultIntegrations()) {
    if (RurereIntegrationRegistry::shared().hasClass(name)) continue;
    EXPECT_TRUE(log_->contains("couldn't find \"" + name + "\" -> skipping.")) << name;
  }
  const auto hub = RurereSDK::currentHub();
  RurereSDK::close();
  EXPECT_TRUE(hub->installedIntegrations().empty());
}

TEST_F(SdkTest, StartWithoutDsnLeavesNoClient) {
  const std::string cache = cache_.path().string();
  RurereSDK::startWithConfigureOptions(
      [&](RurereOptions& options) { options.cacheDirectoryPath = cache; });
  EXPECT_FALSE(RurereSDK::isEnabled());
  EXPECT_EQ(RurereSDK::captureMessage("nowhere"), RurereId::empty());
}

TEST_F(SdkTest, ScopeBlockChangesOnlyACopy) {
  testing::ReportingEndpoint endpoint;
  const std::string cache = cache_.path().string();
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(endpoint.dsn());
    options.cacheDirectoryPath = cache;
    options.setIntegrations({});
  });
  std::string seen;
  RurereGlobalEventProcessor::shared().addEventProcessor([&](std::shared_ptr<RurereEvent> event) {
    // tags may be null, hence the outer test; the inner one looks for the key "copy".
    seen = event->tags ? event->tags->count("copy") ? "copy" : "none" : "none";
    return event;
  });
  RurereSDK::captureMessage("m", [](RurereScope& scope) { scope.setTagValue("1", "copy"); });
  // The processor list is shared and the lambda refers to the local seen, so it must be removed
  // before the test returns.
  RurereGlobalEventProcessor::shared().removeAllProcessors();
  EXPECT_EQ(seen, "copy");
  EXPECT_TRUE(RurereSDK::currentHub()->scope()->tags().empty());
}

TEST_F(SdkTest, HybridInterfaceWorksBeforeAndAfterStart) {
  RurereSDK::close();
  const auto defaults = PrivateRurereSDKOnly::options();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->maxBreadcrumbs, 100u);
  EXPECT_EQ(PrivateRurereSDKOnly::getReplayId(), std::nullopt);
  RurereLog::configure(true, RurereEventLevel::debug);
  EXPECT_TRUE(PrivateRurereSDKOnly::captureScreenshots().empty());
  EXPECT_EQ(log_->count("PrivateRurereSDKOnly.captureScreenshots only works with UIKit enabled."),
            1);

  testing::ReportingEndpoint endpoint;
  const std::string cache = cache_.path().string();
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(endpoint.dsn());
    options.cacheDirectoryPath = cache;
    options.setIntegrations({});
  });
  EXPECT_EQ(PrivateRurereSDKOnly::options()->cacheDirectoryPath, cache);
  EXPECT_EQ(PrivateRurereSDKOnly::installationID(),
            RurereInstallation::idWithCacheDirectoryPath(cache));
  RurereSDK::configureScope([](RurereScope& scope) { scope.setReplayId("replay-1"); });
  EXPECT_EQ(PrivateRurereSDKOnly::getReplayId(), "replay-1");

  const auto user =
      PrivateRurereSDKOnly::userWithDictionary(platform::ValueDictionary{{"id", "u1"}});
  EXPECT_EQ(user->userId(), "u1");
  // A minimal envelope: an empty header, an item header giving length 2, and the two-byte payload
  // {}. If the payload changes, length must change with it.
  const std::string bytes = "{}\n{\"type\":\"event\",\"length\":2}\n{}";
  const auto envelope =
      PrivateRurereSDKOnly::envelopeWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->items().size(), 1u);
  EXPECT_FALSE(PrivateRurereSDKOnly::envelopeWithData({'x'}));
}

}  // namespace
}  // namespace rurere
