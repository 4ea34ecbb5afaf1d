// The crash facade over real reports: a child installs the recorder through
// the facade and dies of a null-pointer write; the test reads the stored
// report back through the facade (diagnosis and attachments added) and
// sends it through sinks with each delete behaviour.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "telemetry/rurere_crash/recording/tools/json_codec.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/reporting/crash_installation.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

// Kept out of line so that the write has a stack frame of its own, and exempt from the
// undefined-behaviour sanitizer so that its null check does not step in ahead of the real fault.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) void
rurere_facade_test_null_write() {
  *pexamo::test::nullTarget() = 7;
}

namespace {

namespace fs = std::filesystem;
using platform::Value;
using rurere::RurereCrash;
using rurere::RurereCrashDeleteBehavior;
using rurere::RurereCrashReports;

// Runs in the death test's child. Exit status 3 means the recorder could not be installed, and 0
// means the write did not fault; neither is death by SIGSEGV, so both fail the test. _Exit ends
// the process without running destructors or exit handlers.
[[noreturn]] void installAndCrash(const std::string& basePath) {
  RurereCrash facade(basePath);
  facade.setIntrospectMemory(false);
  if (!facade.install()) std::_Exit(3);
  rurere_facade_test_null_write();
  std::_Exit(0);
}

// Where the facade put the child's reports; the test points the report
// store there without installing the recorder in the test process.
std::string reportsDirectory(const std::string& basePath) {
  // Has to match the layout the facade uses below its base path. The bundle name appears twice in
  // the store's setup, as a directory here and as the app name in the report file names.
  return basePath + "/RurereCrash/" + RurereCrash::getBundleName() + "/Reports";
}

// The last stage of sending: keeps what reached it for the test to inspect and reports success or
// refusal as told. An error goes with the refusal only.
class CollectingSink final : public rurere::RurereCrashReportFilter {
 public:
  explicit CollectingSink(bool succeed) : succeed_(succeed) {}
  void filterReports(RurereCrashReports reports,
                     rurere::RurereCrashReportFilterCompletion onCompletion) override {
    // The copy has to come first, because the next statement moves the reports on to the
    // completion.
    received = reports;
    onCompletion(std::move(reports), succeed_,
                 succeed_ ? std::nullopt
                          : std::optional(rurere::rurere_crash_filter_error("sink", "refused")));
  }
  RurereCrashReports received;

 private:
  bool succeed_;
};

// Each test starts with one real report on disk, written by a child that crashed in SetUp.
class CrashFacadeTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_.emplace("RURERE_CRASH_FACADE_TEST_DIR");
    // Has to be alive while the child is started, so it is declared ahead of the death test in the
    // same scope.
    const ChildLeavesFaultsToTheRecorder threadSanitizer;
    EXPECT_EXIT(installAndCrash(directory_->path()), testing::KilledBySignal(SIGSEGV), "");
    // The parent never installs the recorder, so it has to point the store at the child's
    // directory itself before a facade can find the report.
    report_store_initialize(RurereCrash::getBundleName().c_str(),
                            reportsDirectory(directory_->path()).c_str());
  }
  // Optional because the directory is made in SetUp and not when the fixture is constructed.
  std::optional<SharedCrashDirectory> directory_;
};

TEST_F(CrashFacadeTest, ReadsTheChildsReportWithItsDiagnosisAndAttachments) {
  RurereCrash facade(directory_->path());
  const auto ids = facade.reportIDs();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(facade.reportCount(), 1);

  // A file beside the report in its attachments directory is listed.
  char attachments[RURERECRASH_MAX_PATH_LENGTH];
  // The path comes from the ID alone, and the directory is made here by the test. The facade is
  // then expected to list the full path of each file in it under "attachments".
  report_store_attachments_path(ids[0], attachments);
  fs::create_directories(attachments);
  std::ofstream(std::string(attachments) + "/log.txt") << "last words";

  const auto report = facade.reportWithIntID(ids[0]);
  ASSERT_TRUE(report.has_value());
  const Value* crash = report->find("crash");
  ASSERT_NE(crash, nullptr);
  // The diagnosis is not something the test wrote; it is worked out from the stored crash when the
  // facade reads the report.
  EXPECT_EQ(crash->find("diagnosis")->stringOr(""), "Attempted to dereference null pointer.");
  EXPECT_EQ(rurere::key_path_deep_search(*report, "crash/error/signal/name")->stringOr(""),
            "SIGSEGV");
  const Value* paths = report->find("attachments");
  ASSERT_NE(paths, nullptr);
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths->arrayValue())[0].stringOr(""), std::string(attachments) + "/log.txt");

  EXPECT_EQ(facade.allReports().size(), 1u);
  EXPECT_FALSE(facade.reportWithIntID(ids[0] + 1000).has_value());
}

// One combination of delete behaviour and sink outcome. When withSink is false, sinkSucceeds has
// no effect.
struct SendCase {
  const char* name;
  RurereCrashDeleteBehavior behavior;
  bool withSink;
  bool sinkSucceeds;
  bool expectCompleted;
  bool expectDeleted;
};

// Inherits the crash in SetUp, so each case begins with its own single stored report and no case
// sees another's deletions.
class CrashFacadeSendTest : public CrashFacadeTest, public testing::WithParamInterface<SendCase> {};

TEST_P(CrashFacadeSendTest, DeletesAsConfiguredAfterTheSink) {
  const SendCase& test = GetParam();
  RurereCrash facade(directory_->path());
  facade.setDeleteBehaviorAfterSendAll(test.behavior);
  auto sink = std::make_shared<CollectingSink>(test.sinkSucceeds);
  if (test.withSink) facade.setSink(sink);

  bool called = false;
  // The callback captures locals by reference and is checked right after the call, so sending has
  // to complete before it returns.
  facade.sendAllReportsWithCompletion(
      [&](RurereCrashReports reports, bool completed, std::optional<platform::Error> error) {
        called = true;
        // Holds without a sink too: the unsent reports are still handed to the completion.
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(completed, test.expectCompleted);
        if (!test.withSink) {
          // A fatal assertion inside the lambda leaves only the lambda; the checks after the call
          // still run.
          ASSERT_TRUE(error.has_value());
          EXPECT_EQ(error->localizedDescription(), "No sink set. Crash reports not sent.");
        }
      });
  EXPECT_TRUE(called);
  if (test.withSink) {
    ASSERT_EQ(sink->received.size(), 1u);
    EXPECT_NE(rurere::key_path_deep_search(sink->received[0], "crash/diagnosis"), nullptr);
  }
  // Deletion follows the behaviour and not just the outcome: "always" empties the store even when
  // the sink refused or none was set, "onSuccess" keeps the report after a refusal, and "never"
  // keeps it even after a success.
  EXPECT_EQ(facade.reportCount(), test.expectDeleted ? 0 : 1);
}

// The case names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, CrashFacadeSendTest,
    testing::Values(
        SendCase{"AlwaysAfterSuccess", RurereCrashDeleteBehavior::always, true, true, true, true},
        SendCase{"AlwaysAfterFailure", RurereCrashDeleteBehavior::always, true, false, false, true},
        SendCase{"AlwaysWithoutSink", RurereCrashDeleteBehavior::always, false, false, false, true},
        SendCase{"OnSuccessAfterSuccess", RurereCrashDeleteBehavior::onSuccess, true, true, true,
                 true},
        SendCase{"OnSuccessAfterFailure", RurereCrashDeleteBehavior::onSuccess, true, false, false,
                 false},
        SendCase{"Never", RurereCrashDeleteBehavior::never, true, true, true, false}),
    [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// The installation puts its pre-filters before its sink and hands the
// facade's stored reports through both.
class RecordingInstallation final : public rurere::RurereCrashInstallation {
 public:
  RecordingInstallation(std::shared_ptr<RurereCrash> facade, std::vector<std::string> required,
                        std::shared_ptr<CollectingSink> sink)
      : RurereCrashInstallation(std::move(facade), std::move(required)), sink_(std::move(sink)) {}
  std::shared_ptr<rurere::RurereCrashReportFilter> sink() override { return sink_; }

 private:
  // Shared with the test, which reads what was received after sending.
  std::shared_ptr<CollectingSink> sink_;
};

// The subset filter reduces the report to two values, each under the last part of its path, so
// "crash/error/signal/name" arrives as "name". The second filter, given "/" as its key, passes the
// whole object on, which is why both are found at the top level in the sink.
TEST_F(CrashFacadeTest, InstallationPipesStoredReportsThroughItsPreFiltersToTheSink) {
  auto facade = std::make_shared<RurereCrash>(directory_->path());
  auto sink = std::make_shared<CollectingSink>(true);
  RecordingInstallation installation(facade, {}, sink);
  installation.addPreFilter(std::make_shared<rurere::RurereCrashReportFilterSubset>(
      std::vector<std::string>{"crash/error/signal/name", "report/process_name"}));
  installation.addPreFilter(
      std::make_shared<rurere::RurereCrashReportFilterObjectForKey>("/", false));
  bool completed = false;
  installation.sendAllReportsWithCompletion(
      [&](RurereCrashReports, bool done, std::optional<platform::Error>) { completed = done; });
  EXPECT_TRUE(completed);
  ASSERT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].find("name")->stringOr(""), "SIGSEGV");
  EXPECT_TRUE(sink->received[0].find("process_name")->isString());
  // No delete behaviour was set here, so by default a successful send empties the store.
  EXPECT_EQ(facade->reportCount(), 0);
}

}  // namespace

namespace {

// Each slash becomes one dash, so two in a row give two. The name serves as a single directory
// name and a slash would split it.
TEST(CrashFacadeSetupTest, BundleNamesAndMissingBasePath) {
  EXPECT_EQ(RurereCrash::clearBundleName("My/App"), "My-App");
  EXPECT_EQ(RurereCrash::clearBundleName("a//b"), "a--b");
  EXPECT_FALSE(RurereCrash::getBundleName().empty());
  // Without a base path nothing is installed.
  RurereCrash facade("");
  EXPECT_FALSE(facade.install());
  EXPECT_EQ(facade.monitoring(), 0x8Fu);
}

// An empty list counts as success with no error, although no sink is set and the base path does
// not exist. The flag turns true only if all three conditions hold in the callback.
TEST(CrashFacadeSetupTest, NothingStoredCompletesAtOnceAndDeletesNothing) {
  RurereCrash facade("/nonexistent");
  bool completed = false;
  facade.sendReports(
      {}, [&](RurereCrashReports reports, bool done, std::optional<platform::Error> error) {
        completed = done && reports.empty() && !error;
      });
  EXPECT_TRUE(completed);
}

}  // namespace
