// The crash report sink against a real client with a recording transport:
// reports become crash events with their attachments, the startup-crash
// rule decides between sending at once and sending on the queue, and the
// scope observer mirrors the scope into the recorder's copies.
#include "telemetry/rurere/crash/crash_report_sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/hub_test_support.h"

namespace rurere {
namespace {

using platform::Value;
using rurere::testing::ClientRig;

// Controls what decides how RurereCrashReportSink behaves: a fixed crash duration, a queue that
// only stores its blocks, and the process-wide RurereSDK state that the fixture sets before each
// test and resets after it. send() starts the sink and returns a shared result, so a test can look
// at it both before and after it runs the held blocks. What went out is then read from the rig's
// transport. The observer test at the end uses no fixture and compares the texts in the global
// state of scope_sync_get_state() after each setter.
class FixedDurationWrapper final : public RurereCrashWrapper {
 public:
  explicit FixedDurationWrapper(double duration) : duration_(duration) {}
  double durationFromCrashStateInitToLastCrash() const override { return duration_; }

 private:
  double duration_;
};

// Keeps dispatched blocks until the test runs them.
class HeldQueue final : public RurereDispatchQueueWrapper {
 public:
  void dispatchAsyncWithBlock(RurereBlock block) override { held.push_back(std::move(block)); }
  std::vector<RurereBlock> held;
};

// The signal's name is what the tests expect back as the exception type. The report has one
// crashed thread with a single frame and no binary images.
const char* kReport = R"({"report":{"timestamp":1700000000},"binary_images":[],
  "crash":{"error":{"type":"signal","signal":{"signal":11,"code":0,"name":"SIGSEGV"}},
           "threads":[{"index":0,"crashed":true,"backtrace":{"contents":[{"instruction_addr":16}]}}]}})";

class CrashReportSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink gets no client or hub as an argument. It reaches the rig's client through the
    // current hub, so this must be set before send().
    hub_ = std::make_shared<RurereHub>(rig_.client, std::make_shared<RurereScope>());
    RurereSDK::setCurrentHub(hub_);
    RurereSDK::setDetectedStartUpCrash(false);
  }
  void TearDown() override {
    // The current hub is static state. Left in place, it would keep this fixture's hub alive into
    // the next test.
    RurereSDK::setCurrentHub(nullptr);
    RurereSDK::setDetectedStartUpCrash(false);
  }

  struct Result {
    bool called = false;
    std::size_t sent = 0;
    bool completed = false;
  };
  // Runs the sink over the reports; the result fills when its completion
  // runs.
  std::shared_ptr<Result> send(double duration, RurereCrashReports reports) {
    // Shared with the completion, which may run long after send() has returned, when the test runs
    // a held block.
    auto result = std::make_shared<Result>();
    const auto sink = std::make_shared<RurereCrashReportSink>(
        RurereInAppLogic({}, {}), std::make_shared<FixedDurationWrapper>(duration), queue_);
    sink->filterReports(std::move(reports), [result](RurereCrashReports sent, bool completed,
                                                     std::optional<platform::Error>) {
      result->called = true;
      result->sent = sent.size();
      result->completed = completed;
    });
    return result;
  }

  // Declared before rig_, which is constructed from its path and so must also be destroyed before
  // the folder goes.
  pexamo::test::TempDir cache_{"crash-sink"};
  ClientRig rig_{cache_.path()};
  std::shared_ptr<RurereHub> hub_;
  std::shared_ptr<HeldQueue> queue_ = std::make_shared<HeldQueue>();
};

TEST_F(CrashReportSinkTest, StartupCrashesAreSentAtOnceOthersOnTheQueue) {
  // The limit of 2.0 seconds is inclusive, so 2.0 is sent at once and 2.5 goes to the queue. A
  // duration of 0.0 lies below the limit but does not count as a startup crash.
  struct {
    double duration;
    bool atOnce;
  } cases[] = {{1.5, true}, {2.0, true}, {2.5, false}, {0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    queue_->held.clear();
    RurereSDK::setDetectedStartUpCrash(false);
    // The transport keeps the envelopes of earlier cases, so each case checks for exactly one more
    // than before.
    const std::size_t before = rig_.transport->envelopes().size();
    const auto result = send(c.duration, {Value::fromJSON(nlohmann::json::parse(kReport))});
    EXPECT_EQ(result->called, c.atOnce);
    EXPECT_EQ(RurereSDK::detectedStartUpCrash(), c.atOnce);
    EXPECT_EQ(queue_->held.size(), c.atOnce ? 0u : 1u);
    // Does nothing for a startup crash, whose queue is empty. For the others the completion runs
    // only here, so the checks below hold for both paths.
    for (auto& block : queue_->held) block();
    // A held block keeps its sink, and the sink this queue, alive.
    queue_->held.clear();
    EXPECT_TRUE(result->called);
    EXPECT_TRUE(result->completed);
    EXPECT_EQ(result->sent, 1u);
    const auto envelopes = rig_.transport->envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    const auto events = rurere::testing::itemsOfType(*rig_.transport, "event");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["level"], "fatal");
    EXPECT_EQ(events.back()["exception"]["values"][0]["type"], "SIGSEGV");
  }
}

TEST_F(CrashReportSinkTest, AttachmentsGoWithTheEventNotIntoTheHubsScope) {
  const std::string path = (cache_.path() / "notes.txt").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // sink runs.
  std::ofstream(path) << "attached";
  Value report = Value::fromJSON(nlohmann::json::parse(kReport));
  report["attachments"] = Value(Value::Array{Value(path)});
  // A duration of 1.0 takes the immediate path, so no held block has to be run before the checks.
  const auto result = send(1.0, {report});
  ASSERT_TRUE(result->called);
  EXPECT_EQ(rig_.transport->itemTypes().back(), (std::vector<std::string>{"event", "attachment"}));
  // An attachment left in the hub's scope would also go out with later, unrelated events.
  EXPECT_TRUE(hub_->scope()->attachments().empty());
}

TEST_F(CrashReportSinkTest, WithoutAClientNothingIsSentButTheSendCompletes) {
  // Replaces the hub from SetUp. The rig's client still exists but can no longer be reached
  // through the current hub.
  RurereSDK::setCurrentHub(std::make_shared<RurereHub>(nullptr, std::make_shared<RurereScope>()));
  const auto result = send(1.0, {Value::fromJSON(nlohmann::json::parse(kReport))});
  EXPECT_TRUE(result->called);
  EXPECT_TRUE(result->completed);
  EXPECT_EQ(result->sent, 0u);
  EXPECT_TRUE(rig_.transport->envelopes().empty());
}

TEST(CrashScopeObserverTest, MirrorsTheScopeAsSortedJson) {
  RurereCrashScopeObserver observer(3);
  // A null slot means that no value is set. It is shown as <null> to tell it apart from JSON text.
  auto text = [](const std::atomic<char*>& slot) {
    const char* value = slot.load();
    return value == nullptr ? std::string("<null>") : std::string(value);
  };
  observer.setTags(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(text(scope_sync_get_state().tags), R"({"a":"1","b":"2"})");
  // An empty map must clear the slot, not store an empty JSON object.
  observer.setTags(std::map<std::string, std::string>{});
  EXPECT_EQ(text(scope_sync_get_state().tags), "<null>");
  observer.setLevel(RurereEventLevel::warning);
  EXPECT_EQ(text(scope_sync_get_state().level), R"("warning")");
  observer.setLevel(RurereEventLevel::none);
  EXPECT_EQ(text(scope_sync_get_state().level), "<null>");
  observer.setEnvironment("prod");
  EXPECT_EQ(text(scope_sync_get_state().environment), R"("prod")");
  observer.setFingerprint(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(text(scope_sync_get_state().fingerprint), R"(["x","y"])");
  platform::ValueDictionary crumb;
  crumb["message"] = Value("m");
  observer.addSerializedBreadcrumb(crumb);
  // breadcrumbs is an atomic pointer to an array of slots, so it takes one load to get the array
  // and another, in text(), to get the crumb.
  EXPECT_EQ(text(scope_sync_get_state().breadcrumbs.load()[0]), R"({"message":"m"})");
  observer.clear();
  EXPECT_EQ(text(scope_sync_get_state().environment), "<null>");
  EXPECT_EQ(scope_sync_get_state().currentCrumb, 0);
}

}  // namespace

}  // namespace rurere
