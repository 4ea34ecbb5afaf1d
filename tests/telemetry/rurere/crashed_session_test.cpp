// The session of a launch that crashed or was asked to quit, as the next
// start sends it to the reporting endpoint stand-in (a real HTTP server on
// loopback). Each launch is a child process (a threadsafe death test).
//
// A crash some time after start: the next start ends the session left on
// disk as crashed before it sends the stored report, so the crash event's
// envelope carries the session update with status "crashed". A SIGTERM is
// the ordinary request to quit: no report, and the session ends as exited.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "tests/support/fault.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/inherited_endpoint.h"
#include "tests/telemetry/rurere/transport_test_support.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

extern "C" __attribute__((noinline, no_sanitize_undefined)) void rurere_crashed_session_crash() {
  *pexamo::test::nullTarget() = 11;
}

namespace rurere {
namespace {

using testing::InheritedEndpoint;
using testing::ReportingEndpoint;
using Item = std::pair<std::string, nlohmann::json>;

constexpr const char* kDsnVariable = "RURERE_CRASHED_SESSION_TEST_DSN";
constexpr const char* kRelease = "pexamo@3.1.0";

// Every envelope the endpoint received, as (item type, payload) lists.
std::vector<std::vector<Item>> receivedEnvelopes(const ReportingEndpoint& endpoint) {
  std::vector<std::vector<Item>> envelopes;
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
    std::vector<Item> items;
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
      const auto header = nlohmann::json::parse(lines[i], nullptr, false);
      if (!header.is_object()) continue;
      items.emplace_back(header.value("type", ""),
                         nlohmann::json::parse(lines[i + 1], nullptr, false));
    }
    envelopes.push_back(std::move(items));
  }
  return envelopes;
}

void start(const std::string& cache) {
  const char* dsn = std::getenv(kDsnVariable);
  if (dsn == nullptr) std::_Exit(2);
  RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
    options.setDsn(dsn);
    options.releaseName = kRelease;
    options.cacheDirectoryPath = cache;
  });
  // The app's window became active: the session starts.
  RurereDependencyContainer::sharedInstance()->notificationCenterWrapper()->postNotificationName(
      RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName());
}

[[noreturn]] void startAndCrashAfter(const std::string& cache, std::chrono::milliseconds delay) {
  start(cache);
  std::this_thread::sleep_for(delay);
  rurere_crashed_session_crash();
  std::_Exit(0);
}

[[noreturn]] void startAndRequestQuit(const std::string& cache) {
  start(cache);
  ::raise(SIGTERM);
  // A sanitizer may hold the signal back until the next call it watches.
  for (int wait = 0; wait < 100; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(0);
}

// Whether the crash recorder still holds a report under the cache folder.
bool storedReportsLeft(const std::string& cache) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(cache, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find("-report-") != std::string::npos && it->path().extension() == ".json") {
      return true;
    }
  }
  return false;
}

[[noreturn]] void startAgain(const std::string& cache) {
  start(cache);
  // A crash later than start-up is sent from the SDK's queue, not during
  // start: this launch stays until the report has been handed on.
  pexamo::test::waitUntil([&] { return !storedReportsLeft(cache); }, std::chrono::seconds(30));
  RurereSDK::flush(10.0);
  RurereSDK::close();
  std::_Exit(0);
}

// How many crash-and-restart rounds each delay gets; a developer raises it
// (RURERE_CRASHED_SESSION_RUNS) to try many.
int runsPerDelay() {
  const char* text = std::getenv("RURERE_CRASHED_SESSION_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 1;
  return runs > 0 ? runs : 1;
}

class CrashedSessionTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashedSessionTest, TheCrashEventCarriesTheCrashedSession) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them; the "
                  "AddressSanitizer build runs these crashes";
#endif
  const std::chrono::milliseconds delay(GetParam());
  for (int run = 0; run < runsPerDelay(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const InheritedEndpoint endpoint(kDsnVariable);
    SharedCrashDirectory cache("RURERE_CRASHED_SESSION_TEST_DIR");
    EXPECT_EXIT(startAndCrashAfter(cache.path(), delay), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(startAgain(cache.path()), ::testing::ExitedWithCode(0), "");
    if (!endpoint.isParent()) continue;
    int crashEvents = 0;
    for (const auto& items : receivedEnvelopes(endpoint.endpoint())) {
      const nlohmann::json* event = nullptr;
      const nlohmann::json* session = nullptr;
      for (const auto& [type, payload] : items) {
        if (type == "event" && payload.value("level", "") == "fatal") event = &payload;
        if (type == "session") session = &payload;
      }
      if (event == nullptr) continue;
      ++crashEvents;
      ASSERT_NE(session, nullptr) << "the crash event's envelope has no session update";
      EXPECT_EQ(session->value("status", ""), "crashed") << session->dump();
      EXPECT_EQ((*session)["attrs"].value("release", ""), kRelease) << session->dump();
      EXPECT_EQ((*event)["exception"]["values"][0].value("type", ""), "SIGSEGV");
    }
    EXPECT_EQ(crashEvents, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, CrashedSessionTest, ::testing::Values(1000, 3000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "ms";
                         });

// A report whose ID is 0 (an old seed of the IDs could produce one) is
// sent like any other.
TEST(CrashedSessionTest, AStoredReportWithIDZeroIsSent) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them; the "
                  "AddressSanitizer build runs these crashes";
#endif
  const InheritedEndpoint endpoint(kDsnVariable);
  SharedCrashDirectory cache("RURERE_PLANTED_REPORT_TEST_DIR");
  EXPECT_EXIT(startAndCrashAfter(cache.path(), std::chrono::milliseconds(0)),
              ::testing::KilledBySignal(SIGSEGV), "");
  if (endpoint.isParent()) {
    // The crash's report, planted under ID 0.
    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find("-report-") != std::string::npos && entry.path().extension() == ".json") {
        reports.push_back(entry.path());
      }
    }
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    const auto planted = reports[0].parent_path() /
                         (name.substr(0, name.find("-report-")) + "-report-0000000000000000.json");
    std::filesystem::rename(reports[0], planted);
  }
  EXPECT_EXIT(startAgain(cache.path()), ::testing::ExitedWithCode(0), "");
  if (!endpoint.isParent()) return;
  int crashEvents = 0;
  for (const auto& items : receivedEnvelopes(endpoint.endpoint())) {
    for (const auto& [type, payload] : items) {
      if (type == "event" && payload.value("level", "") == "fatal") ++crashEvents;
    }
  }
  EXPECT_EQ(crashEvents, 1);
}

TEST(TerminationRequestTest, SigtermLeavesNoReportAndTheSessionEndsAsExited) {
  const InheritedEndpoint endpoint(kDsnVariable);
  SharedCrashDirectory cache("RURERE_TERMINATION_REQUEST_TEST_DIR");
  EXPECT_EXIT(startAndRequestQuit(cache.path()), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(startAgain(cache.path()), ::testing::ExitedWithCode(0), "");
  if (!endpoint.isParent()) return;
  std::vector<std::string> statuses;
  for (const auto& items : receivedEnvelopes(endpoint.endpoint())) {
    for (const auto& [type, payload] : items) {
      EXPECT_NE(type, "event") << payload.dump();
      if (type == "session" && payload.value("status", "") != "ok") {
        statuses.push_back(payload.value("status", ""));
        EXPECT_EQ(payload["attrs"].value("release", ""), kRelease);
      }
    }
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "exited");
}

}  // namespace
}  // namespace rurere
