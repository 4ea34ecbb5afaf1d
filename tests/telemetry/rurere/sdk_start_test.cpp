// SDK start as the app runs it, against the reporting endpoint stand-in (a
// real HTTP server on loopback): the shipped integrations installed by name
// and removed at close, a crash reported by the next launch, diagnostics
// spooled on disk becoming events, and the launch-profiling decision.
// Starts that install the crash recorder or replace file methods run in
// child processes, so the test runner keeps its own signal handling.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/diagnostics/mx_manager.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/performance/profiling/launch_profiling.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/tracer_profiling.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/store/launch_profile_config.h"
#include "tests/support/fault.h"
#include "tests/support/fixtures.h"
#include "tests/telemetry/rurere/inherited_endpoint.h"
#include "tests/telemetry/rurere/transport_test_support.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void rurere_sdk_start_test_crash() {
  *pexamo::test::nullTarget() = 7;
}

namespace rurere {
namespace {

namespace fs = std::filesystem;
using testing::InheritedEndpoint;
using testing::ReportingEndpoint;

constexpr const char* kStartDsnVariable = "RURERE_SDK_START_TEST_DSN";

// Waits (generously) until `done` holds; false when it never does.
bool startEventually(const std::function<bool()>& done) {
  return pexamo::test::waitUntil(done, std::chrono::seconds(20));
}

// The event items the endpoint has received so far.
std::vector<nlohmann::json> receivedEvents(const ReportingEndpoint& endpoint) {
  std::vector<nlohmann::json> events;
  for (int n = 1; n <= endpoint.receivedCount(); ++n) {
    const auto body = ReportingEndpoint::body(*endpoint.received(n));
    // Envelope: header line, then item header and payload lines in turn.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= body.size()) {
      const auto end = body.find('\n', start);
      lines.push_back(
          body.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
      const auto header = nlohmann::json::parse(lines[i], nullptr, false);
      if (header.is_object() && header.value("type", "") == "event") {
        events.push_back(nlohmann::json::parse(lines[i + 1], nullptr, false));
      }
    }
  }
  return events;
}

void startWith(const std::string& dsn, const std::string& cache,
               const std::function<void(RurereOptions&)>& more = {}) {
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(dsn);
    options.environment = "Release";
    options.cacheDirectoryPath = cache;
    options.debug = std::getenv("RURERE_SDK_START_TEST_DEBUG") != nullptr;
    if (more) more(options);
  });
}

// Starts with every option on, checks the installed list, closes and checks
// it is empty; exits 0 when all held, else a code naming the failed step.
[[noreturn]] void startAllAndClose(const std::string& cache) {
  const char* dsn = std::getenv(kStartDsnVariable);
  if (!dsn) std::_Exit(2);
  startWith(dsn, cache, [](RurereOptions& options) {
    options.setTracesSampleRate(1.0);
    options.setEnableMetricKit(true);
  });
  const auto hub = RurereSDK::currentHubIfAny();
  if (!hub) std::_Exit(3);
  // Every default integration; async-stack joining has its own option, off.
  std::set<std::string> expected;
  for (const auto& name : RurereOptions::defaultIntegrations()) {
    if (name != "RurereSwiftAsyncIntegration") expected.insert(name);
  }
  const auto installed = hub->installedIntegrationNames();
  for (const auto& name : expected) {
    if (!installed.contains(name)) {
      std::fprintf(stderr, "not installed: %s\n", name.c_str());
      std::_Exit(4);
    }
  }
  RurereSDK::close();
  if (!hub->installedIntegrationNames().empty()) std::_Exit(5);
  std::_Exit(0);
}

// Starts `starts` times, closing between the starts as an app that turns
// reporting off and on again does, and crashes after the last.
[[noreturn]] void startAndCrash(const std::string& cache, int starts) {
  const char* dsn = std::getenv(kStartDsnVariable);
  if (!dsn) std::_Exit(2);
  for (int start = 1; start < starts; ++start) {
    startWith(dsn, cache);
    RurereSDK::close();
  }
  startWith(dsn, cache);
  RurereSDK::configureScope([](RurereScope& scope) { scope.setTagValue("wired", "step"); });
  rurere_sdk_start_test_crash();
  std::_Exit(0);
}

[[noreturn]] void startSdkAgain(const std::string& cache) {
  const char* dsn = std::getenv(kStartDsnVariable);
  if (!dsn) std::_Exit(2);
  startWith(dsn, cache);
  RurereSDK::flush(10.0);
  RurereSDK::close();
  std::_Exit(0);
}

TEST(SdkStartTest, DefaultIntegrationsAreInstalledAndCloseRemovesThem) {
  const InheritedEndpoint endpoint(kStartDsnVariable);
  SharedCrashDirectory cache("RURERE_SDK_START_TEST_ALL_DIR");
  EXPECT_EXIT(startAllAndClose(cache.path()), ::testing::ExitedWithCode(0), "");
}

// The crash comes after the first start, or after a start, a close and a
// start again: a close must leave nothing behind that keeps the next start
// from catching the crash, and the process still dies of its signal.
class SdkStartCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(SdkStartCrashTest, ACrashIsSentToTheEndpointByTheNextStart) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them; the "
                  "AddressSanitizer build runs these crashes";
#endif
  const InheritedEndpoint endpoint(kStartDsnVariable);
  SharedCrashDirectory cache("RURERE_SDK_START_TEST_CRASH_DIR");
  EXPECT_EXIT(startAndCrash(cache.path(), GetParam()), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(startSdkAgain(cache.path()), ::testing::ExitedWithCode(0), "");
  const auto events = receivedEvents(endpoint.endpoint());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("level", ""), "fatal");
  EXPECT_EQ(events[0]["exception"]["values"][0].value("type", ""), "SIGSEGV");
  EXPECT_EQ(events[0].value("environment", ""), "Release");
}

INSTANTIATE_TEST_SUITE_P(Starts, SdkStartCrashTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "AfterTheFirstStart"
                                                              : "AfterACloseAndARestart");
                         });

// A hang diagnostic with one call stack of two frames.
std::string hangPayload() {
  const nlohmann::json frame = {{"binaryUUID", "9e8d8b9c-1111-4a2b-8c3d-0123456789ab"},
                                {"offsetIntoBinaryTextSegment", 256},
                                {"binaryName", "Pexamo"},
                                {"address", 4096},
                                {"sampleCount", 3},
                                {"subFrames",
                                 {{{"binaryUUID", "9e8d8b9c-1111-4a2b-8c3d-0123456789ab"},
                                   {"offsetIntoBinaryTextSegment", 0},
                                   {"address", 8192}}}}};
  const nlohmann::json tree = {
      {"callStackPerThread", true},
      {"callStacks", {{{"threadAttributed", true}, {"callStackRootFrames", {frame}}}}}};
  return nlohmann::json{
      {"timeStampBegin", 1.7e9},
      {"timeStampEnd", 1.7e9 + 60},
      {"hangDiagnostics",
       {{{"hangDuration", {{"value", 2.5}, {"unit", "s"}}}, {"callStackTree", tree}}}}}
      .dump();
}

// Writers put whole files into the spool: written beside it, then renamed in.
void spool(const fs::path& directory, const std::string& name, const std::string& text) {
  fs::create_directories(directory);
  const auto temporary = directory.parent_path() / (name + ".part");
  pexamo::test::writeFile(temporary, text);
  fs::rename(temporary, directory / name);
}

class SdkSpoolTest : public ::testing::Test {
 protected:
  void TearDown() override { RurereSDK::close(); }
  void start() {
    startWith(endpoint_.dsn(), cache_.path().string(), [](RurereOptions& options) {
      options.setEnableMetricKit(true);
      options.setIntegrations({"RurereMetricKitIntegration"});
    });
  }
  fs::path spoolDirectory() const {
    return RurereMXManager::spoolDirectoryIn(cache_.path().string());
  }
  bool hangEventArrived() const {
    for (const auto& event : receivedEvents(endpoint_)) {
      if (event["exception"]["values"][0].value("type", "") == "MXHangDiagnostic") return true;
    }
    return false;
  }

  ReportingEndpoint endpoint_;
  pexamo::test::TempDir cache_{"sdk-spool"};
};

TEST_F(SdkSpoolTest, APayloadSpooledBeforeStartBecomesAnEventAndIsRemoved) {
  spool(spoolDirectory(), "early.json", hangPayload());
  start();
  ASSERT_TRUE(startEventually([&] { return hangEventArrived(); }));
  EXPECT_TRUE(startEventually([&] { return !fs::exists(spoolDirectory() / "early.json"); }));
}

TEST_F(SdkSpoolTest, PayloadsSpooledWhileRunningAreHandedOnAndBadOnesMovedAside) {
  start();
  spool(spoolDirectory(), "broken.json", R"({"timeStampBegin": "soon")");
  spool(spoolDirectory(), "later.json", hangPayload());
  ASSERT_TRUE(startEventually([&] { return hangEventArrived(); }));
  EXPECT_TRUE(startEventually([&] { return !fs::exists(spoolDirectory() / "later.json"); }));
  EXPECT_FALSE(fs::exists(spoolDirectory() / "broken.json"));
  EXPECT_EQ(pexamo::test::readFile(spoolDirectory() / "rejected" / "broken.json"),
            R"({"timeStampBegin": "soon")");
  // Exactly one event: the broken payload produced none and nothing was read twice.
  RurereSDK::flush(5.0);
  EXPECT_EQ(receivedEvents(endpoint_).size(), 1u);
}

// Runs after the SDK's queue has done what start put on it.
void drainSdkQueue() {
  RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper()->dispatchSync([] {});
}

// Two launches, each a process of its own with one private data folder
// (the SDK reads the configuration there while it loads). The first starts
// with launch profiling on, which writes the configuration. Exits 0 when all
// held, else a code naming the failed step.
[[noreturn]] void launchThatAsksForProfiling(const std::string& cache) {
  const char* dsn = std::getenv(kStartDsnVariable);
  if (!dsn) std::_Exit(2);
  // Nothing configured yet: loading started nothing.
  if (is_tracing_app_launch() || launch_tracer()) std::_Exit(10);
  startWith(dsn, cache, [](RurereOptions& options) {
    options.setIntegrations({});
    options.enableAppLaunchProfiling = true;
    options.setTracesSampleRate(1.0);
    options.setProfilesSampleRate(1.0);
  });
  drainSdkQueue();
  if (!launch_profile_config_exists()) std::_Exit(3);
  // Tracers profile through the link start made; close takes it away.
  if (!tracer_profiling()) std::_Exit(4);
  RurereSDK::close();
  if (tracer_profiling()) std::_Exit(5);
  std::_Exit(0);
}

// The next launch: loading the SDK started the profiled launch transaction
// before any code of the program ran; a start without the option ends it,
// sends it and removes the configuration.
[[noreturn]] void launchThatIsProfiled(const std::string& cache) {
  const char* dsn = std::getenv(kStartDsnVariable);
  if (!dsn) std::_Exit(2);
  if (!is_tracing_app_launch() || !launch_tracer()) std::_Exit(6);
  if (!RurereLegacyProfiler::isCurrentlyProfiling()) std::_Exit(7);
  startWith(dsn, cache, [](RurereOptions& options) { options.setIntegrations({}); });
  drainSdkQueue();
  if (launch_tracer()) std::_Exit(8);
  if (launch_profile_config_exists()) std::_Exit(9);
  // Ending the launch transaction put its capture on the same queue.
  drainSdkQueue();
  RurereSDK::flush(10.0);
  RurereSDK::close();
  std::_Exit(0);
}

// The transaction payloads the endpoint has received so far.
std::vector<nlohmann::json> startReceivedTransactions(const ReportingEndpoint& endpoint) {
  std::vector<nlohmann::json> transactions;
  for (int n = 1; n <= endpoint.receivedCount(); ++n) {
    const auto body = ReportingEndpoint::body(*endpoint.received(n));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= body.size()) {
      const auto end = body.find('\n', start);
      lines.push_back(
          body.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
      const auto header = nlohmann::json::parse(lines[i], nullptr, false);
      if (header.is_object() && header.value("type", "") == "transaction") {
        transactions.push_back(nlohmann::json::parse(lines[i + 1], nullptr, false));
      }
    }
  }
  return transactions;
}

TEST(SdkLaunchProfilingTest, StartWritesTheConfigurationTheNextLaunchProfilesFromAndEnds) {
  const InheritedEndpoint endpoint(kStartDsnVariable);
  SharedCrashDirectory cache("RURERE_SDK_START_TEST_LAUNCH_DIR");
  // Children are new processes of this binary: they load the SDK with this
  // data folder, not the one of the test environment.
  const ScopedTestEnvironment data("XDG_DATA_HOME", (cache.path() + "/data").c_str());
  EXPECT_EXIT(launchThatAsksForProfiling(cache.path()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(launchThatIsProfiled(cache.path()), ::testing::ExitedWithCode(0), "");
  bool launchSent = false;
  for (const auto& transaction : startReceivedTransactions(endpoint.endpoint())) {
    if (transaction.value("transaction", "") == "launch") launchSent = true;
  }
  EXPECT_TRUE(launchSent);
}

}  // namespace
}  // namespace rurere
