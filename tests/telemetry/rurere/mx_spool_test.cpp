// The diagnostics spool source on its own: which diagnostics of a payload
// reach the delegate, and what becomes of each payload file. Payloads are
// processed on the test's thread (processPendingPayloads), so nothing here
// waits for the watcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere/diagnostics/metric_kit_integration.h"
#include "telemetry/rurere/diagnostics/mx_manager.h"
#include "tests/support/temp_dir.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;

class RecordingDiagnosticsDelegate final : public RurereMXManagerDelegate {
 public:
  void didReceiveCrashDiagnostic(const std::string& type, const std::string&,
                                 const std::string& signal, const RurereMXCallStackTree&,
                                 RurereDate, RurereDate) override {
    seen.push_back("crash " + type + " " + signal);
  }
  void didReceiveCpuExceptionDiagnostic(const RurereMXMeasurement& cpu,
                                        const RurereMXMeasurement& sampled,
                                        const RurereMXCallStackTree&, RurereDate,
                                        RurereDate) override {
    seen.push_back("cpu " + cpu.formatted() + " " + sampled.formatted());
  }
  void didReceiveDiskWriteExceptionDiagnostic(const RurereMXMeasurement& writes,
                                              const RurereMXCallStackTree&, RurereDate,
                                              RurereDate) override {
    seen.push_back("disk " + writes.formatted());
  }
  void didReceiveHangDiagnostic(const RurereMXMeasurement& duration,
                                const RurereMXCallStackTree& tree, RurereDate begin,
                                RurereDate) override {
    seen.push_back(
        "hang " + duration.formatted() + " stacks " + std::to_string(tree.callStacks.size()) +
        " at " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(begin.time_since_epoch()).count()));
  }
  std::vector<std::string> seen;
};

const nlohmann::json kTree = {{"callStackPerThread", false},
                              {"callStacks",
                               {{{"threadAttributed", true},
                                 {"callStackRootFrames",
                                  {{{"binaryUUID", "9e8d8b9c-1111-4a2b-8c3d-0123456789ab"},
                                    {"offsetIntoBinaryTextSegment", 16},
                                    {"address", 4096}}}}}}}};
const nlohmann::json kBrokenTree = {{"callStackPerThread", true}};  // no call stacks

nlohmann::json measurement(double value, const std::string& unit) {
  return {{"value", value}, {"unit", unit}};
}

nlohmann::json payloadWith(const std::string& list, nlohmann::json diagnostics) {
  return {{"timeStampBegin", 1700000000.5}, {"timeStampEnd", 1700000060}, {list, diagnostics}};
}

class MXSpoolTest : public ::testing::Test {
 protected:
  fs::path spoolWith(const std::string& name, const std::string& text) {
    fs::create_directories(spool_);
    const auto path = spool_ / name;
    pexamo::test::writeFile(path, text);
    return path;
  }
  // A manager reading `spool_` without its watcher.
  std::shared_ptr<RurereMXManager> managerFor(bool disableCrashDiagnostics) {
    auto manager = std::make_shared<RurereMXManager>(disableCrashDiagnostics);
    manager->setDelegate(delegate_);
    manager->receiveReports(spool_);
    manager->pauseReports();  // the watcher's first scan may have run; fine either way
    return manager;
  }

  pexamo::test::TempDir dir_{"mx-spool"};
  fs::path spool_ = dir_.path() / "spool";
  std::shared_ptr<RecordingDiagnosticsDelegate> delegate_ =
      std::make_shared<RecordingDiagnosticsDelegate>();
};

TEST_F(MXSpoolTest, EachKindReachesItsOperationAndTheFileIsRemoved) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    bool disableCrashDiagnostics;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"hang",
       payloadWith("hangDiagnostics",
                   {{{"hangDuration", measurement(2.5, "s")}, {"callStackTree", kTree}}}),
       true,
       {"hang 2.5 s stacks 1 at 1700000000"}},
      {"cpu",
       payloadWith("cpuExceptionDiagnostics", {{{"totalCPUTime", measurement(90, "s")},
                                                {"totalSampledTime", measurement(180, "s")},
                                                {"callStackTree", kTree}}}),
       true,
       {"cpu 90 s 180 s"}},
      {"disk",
       payloadWith("diskWriteExceptionDiagnostics",
                   {{{"totalWritesCaused", measurement(1024, "MB")}, {"callStackTree", kTree}}}),
       true,
       {"disk 1024 MB"}},
      {"crash kept",
       payloadWith("crashDiagnostics", {{{"exceptionType", "1"},
                                         {"exceptionCode", "0"},
                                         {"signal", "11"},
                                         {"callStackTree", kTree}}}),
       false,
       {"crash 1 11"}},
      // The SDK's own recorder reports crashes; the source drops them.
      {"crash dropped",
       payloadWith("crashDiagnostics", {{{"exceptionType", "1"},
                                         {"exceptionCode", "0"},
                                         {"signal", "11"},
                                         {"callStackTree", kTree}}}),
       true,
       {}},
      // A tree that does not decode skips that diagnostic only.
      {"broken tree",
       payloadWith("hangDiagnostics",
                   {{{"hangDuration", measurement(1, "s")}, {"callStackTree", kBrokenTree}},
                    {{"hangDuration", measurement(3, "s")}, {"callStackTree", kTree}}}),
       true,
       {"hang 3 s stacks 1 at 1700000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->seen.clear();
    const auto manager = managerFor(c.disableCrashDiagnostics);
    const auto path = spoolWith("payload.json", c.payload.dump());
    manager->processPendingPayloads();
    EXPECT_EQ(delegate_->seen, c.expected);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(MXSpoolTest, PayloadsThatDoNotParseAreMovedAsideWhole) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{\"hangDiagnostics\": ["},
      {"not an object", "[1, 2]"},
      {"no begin time", R"({"timeStampEnd": 1, "hangDiagnostics": []})"},
      {"list of the wrong type", R"({"timeStampBegin": 1, "timeStampEnd": 2,
                                     "hangDiagnostics": {}})"},
      // One bad diagnostic spoils the payload: nothing of it is delivered.
      {"measurement without unit",
       payloadWith("hangDiagnostics",
                   {{{"hangDuration", measurement(1, "s")}, {"callStackTree", kTree}},
                    {{"hangDuration", {{"value", 1}}}, {"callStackTree", kTree}}})
           .dump()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    delegate_->seen.clear();
    const auto manager = managerFor(true);
    const auto path = spoolWith("bad.json", text);
    manager->processPendingPayloads();
    manager->processPendingPayloads();  // never read again
    EXPECT_TRUE(delegate_->seen.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(pexamo::test::readFile(spool_ / "rejected" / "bad.json"), text);
    fs::remove(spool_ / "rejected" / "bad.json");
  }
}

TEST_F(MXSpoolTest, WithoutADelegateAPayloadWaitsAndOtherFilesAreLeftAlone) {
  const auto payload = payloadWith(
      "hangDiagnostics", {{{"hangDuration", measurement(2, "s")}, {"callStackTree", kTree}}});
  const auto manager = managerFor(true);
  manager->setDelegate({});
  const auto waiting = spoolWith("waiting.json", payload.dump());
  const auto partial = spoolWith("incoming.json.part", "{");
  manager->processPendingPayloads();
  EXPECT_TRUE(fs::exists(waiting));
  manager->setDelegate(delegate_);
  manager->processPendingPayloads();
  EXPECT_EQ(delegate_->seen, std::vector<std::string>{"hang 2 s stacks 1 at 1700000000"});
  EXPECT_FALSE(fs::exists(waiting));
  EXPECT_TRUE(fs::exists(partial));
}

}  // namespace
}  // namespace rurere
