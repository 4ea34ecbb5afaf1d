// The crash integration over a whole crash road, each launch a child
// process: the first launch installs the integration with a tagged scope
// and crashes at once; the next launch installs it again and must send
// the stored report through the hub's client before install returns (a
// crash so soon after start is sent and flushed at once), carrying the
// scope that was mirrored into the recorder.
#include "telemetry/rurere/crash/crash_integration.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere/hub_test_support.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void
rurere_integration_test_crash() {
  *pexamo::test::nullTarget() = 3;
}

namespace rurere {
namespace {

using rurere::testing::ClientRig;

struct Launch {
  explicit Launch(const std::string& directory) : rig(directory) {
    rig.options->cacheDirectoryPath = directory;
    hub = std::make_shared<RurereHub>(rig.client, std::make_shared<RurereScope>());
    RurereSDK::setCurrentHub(hub);
  }
  ClientRig rig;
  std::shared_ptr<RurereHub> hub;
  RurereCrashIntegration integration;
};

[[noreturn]] void launchAndCrash(const std::string& directory) {
  Launch launch(directory);
  if (!launch.integration.installWithOptions(*launch.rig.options)) std::_Exit(3);
  launch.hub->configureScope([](RurereScope& scope) {
    scope.setTagValue("step", "checkout");
    scope.setEnvironment("staging");
  });
  rurere_integration_test_crash();
  std::_Exit(0);
}

// Exits 0 when the install sent exactly one crash event of the last
// launch's crash with its scope; otherwise a code naming what was missing.
[[noreturn]] void launchAndExpectTheReport(const std::string& directory) {
  Launch launch(directory);
  if (!launch.integration.installWithOptions(*launch.rig.options)) std::_Exit(3);
  if (!RurereSDK::detectedStartUpCrash()) std::_Exit(4);
  const auto events = rurere::testing::itemsOfType(*launch.rig.transport, "event");
  if (events.size() != 1) std::_Exit(5);
  const auto& event = events.front();
  if (event["level"] != "fatal") std::_Exit(6);
  if (event["exception"]["values"][0]["type"] != "SIGSEGV") std::_Exit(7);
  if (event.value("/tags/checkout"_json_pointer, "") != "step") {
    std::fprintf(stderr, "%s\n", event.dump().c_str());
    std::_Exit(8);
  }
  if (event.value("environment", "") != "staging") std::_Exit(9);
  if (event.value("release", "") != "app@1.0") std::_Exit(10);
  launch.integration.uninstall();
  std::_Exit(0);
}

// A launch after a clean one finds nothing to send.
[[noreturn]] void launchAndExpectNothing(const std::string& directory) {
  Launch launch(directory);
  if (!launch.integration.installWithOptions(*launch.rig.options)) std::_Exit(3);
  if (!rurere::testing::itemsOfType(*launch.rig.transport, "event").empty()) std::_Exit(5);
  std::_Exit(RurereSDK::detectedStartUpCrash() ? 4 : 0);
}

TEST(CrashIntegrationTest, TheNextLaunchSendsTheCrashWithItsScope) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them; the "
                  "AddressSanitizer build runs these crashes";
#endif
  SharedCrashDirectory directory("RURERE_CRASH_INTEGRATION_TEST_DIR");
  EXPECT_EXIT(launchAndCrash(directory.path()), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(launchAndExpectTheReport(directory.path()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(launchAndExpectNothing(directory.path()), ::testing::ExitedWithCode(0), "");
}

TEST(CrashIntegrationTest, CrashHandlingSwitchedOffInstallsNothing) {
  RurereOptions options;
  options.enableCrashHandler = false;
  RurereCrashIntegration integration;
  EXPECT_FALSE(integration.installWithOptions(options));
}

}  // namespace

}  // namespace rurere
