// The report writer called directly on an ordinary thread: the shape of the
// sections that do not need a crash, and the recrash report over a report
// that was cut off.
#include "telemetry/rurere_crash/recording/report_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "telemetry/rurere_crash/recording/monitors/signal_info.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

using nlohmann::json;

// A failed check does not stop the test, so text that is not JSON gives a null value in place of
// an exception from parse. A file that cannot be opened reads as empty text and fails the same
// check.
json readJSON(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(json::accept(text.str())) << text.str();
  return json::accept(text.str()) ? json::parse(text.str()) : json();
}

// Stands in for a crash monitor: it builds the context that the writer would be handed in a crash,
// here for the calling thread. The context holds pointers to the other members, so it is valid
// only as long as the fixture.
class ReportWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    rurerecrashmc_fill_context_for_thread(current_mach_thread(), &machineContext_, true);
    stack_cursor_init_self_thread(&cursor_, 0);
    context_.eventID = "0F6BCB32-5A5D-4E4C-9B5B-8A3E3D3C2B1A";
    context_.offendingMachineContext = &machineContext_;
    context_.stackCursor = &cursor_;
  }
  // The scope and the user section are process-wide and would otherwise show up in the next test's
  // report.
  void TearDown() override {
    scope_sync_clear();
    rurerecrashreport_set_user_info_json(nullptr);
  }

  TempDir directory_;
  // Must stay below directory_, since members are initialized in the order of declaration and this
  // one needs the directory's path.
  std::string path_ = directory_.path() + "/App-report-0000000000000001.json";
  RurereCrashMachineContext machineContext_{};
  RurereCrashStackCursor cursor_{};
  RurereCrash_MonitorContext context_{};
};

TEST_F(ReportWriterTest, WritesTheErrorTheScopeAndTheUserSection) {
  context_.crashType = RurereCrashMonitorTypeMachException;
  context_.mach.type = 1;
  // Code and subcode get the same value to show the difference: the code is cut to its low 32 bits
  // and reported as 1, the subcode is written whole.
  context_.mach.code = 0x100000001;
  context_.mach.subcode = 0x100000001;
  context_.signal.signum = SIGSEGV;
  context_.signal.sigcode = SEGV_MAPERR;
  context_.faultAddress = 0x10;
  scope_sync_set_tags(R"({"build":"nightly"})");
  // Not valid JSON, and it must not spoil the report around it: the raw text is stored under
  // "json_data" beside an error message. The user section below gets the same treatment.
  scope_sync_set_level("broken{");
  // Five crumbs go into a ring of three, so 3 and 4 take the places of 0 and 1, and 2 is the
  // oldest left.
  scope_sync_init_breadcrumbs(3);
  for (const char* crumb : {R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"}) {
    scope_sync_add_breadcrumb(crumb);
  }
  rurerecrashreport_set_user_info_json("[1,");
  rurerecrashreport_write_standard_report(&context_, path_.c_str());

  json report = readJSON(path_);
  json error = report["crash"]["error"];
  EXPECT_EQ(error["type"], "mach");
  EXPECT_EQ(error["mach"]["exception_name"], "EXC_BAD_ACCESS");
  EXPECT_EQ(error["mach"]["code"], 1);  // the low 32 bits
  EXPECT_EQ(error["mach"]["code_name"], "KERN_INVALID_ADDRESS");
  EXPECT_EQ(error["mach"]["subcode"], 0x100000001ull);
  EXPECT_EQ(error["signal"]["name"], "SIGSEGV");
  EXPECT_EQ(error["signal"]["code_name"], "SEGV_MAPERR");
  EXPECT_EQ(error["address"], 0x10);
  // No reason was set in the context, so the key is left out altogether.
  EXPECT_FALSE(error.contains("reason"));

  json scope = report["rurere_sdk_scope"];
  EXPECT_EQ(scope["tags"]["build"], "nightly");
  EXPECT_EQ(scope["level"]["json_data"], "broken{");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(scope["level"]["error"].get<std::string>().rfind("Invalid JSON data: ", 0), 0u);
  // Oldest first, from the ring's write index on.
  EXPECT_EQ(scope["breadcrumbs"], json::parse(R"([{"n":2},{"n":3},{"n":4}])"));
  EXPECT_EQ(report["user"]["json_data"], "[1,");

  // The current thread has no registers outside a signal: no dump of them.
  bool sawCurrent = false;
  for (auto& thread : report["crash"]["threads"]) {
    if (thread["current_thread"] == true) {
      sawCurrent = true;
      EXPECT_EQ(thread["crashed"], true);
      EXPECT_FALSE(thread.contains("registers"));
      EXPECT_FALSE(thread["backtrace"]["contents"].empty());
    } else {
      EXPECT_EQ(thread["crashed"], false);
    }
  }
  // Without this, a report with no threads, or none marked as current, would pass the loop
  // unchecked.
  EXPECT_TRUE(sawCurrent);
  EXPECT_EQ(report["report"]["type"], "standard");
  EXPECT_EQ(report["system"]["model"], nullptr);  // every key, even unknown ones
  EXPECT_TRUE(report["system"].contains("CFBundleShortVersionString"));
}

// The earlier report breaks off in the middle of a key. The new one must still be valid JSON as a
// whole, so the containers left open have to be closed when the old text is embedded, and what
// came before the cut stays readable under "recrash_report".
TEST_F(ReportWriterTest, ARecrashEmbedsTheReportThatWasCutOff) {
  std::ofstream(path_) << R"({"report":{"id":"first","timestamp":5,"type":"standard"},)"
                          R"("crash":{"threads":[{"index":0,"backtrace":{"contents":[{"instr)";
  context_.crashType = RurereCrashMonitorTypeSignal;
  context_.signal.signum = SIGBUS;
  context_.crashedDuringCrashHandling = true;
  rurerecrashreport_writeRecrashReport(&context_, path_.c_str());

  json report = readJSON(path_);
  // The old report's moved-aside copy must be gone once its content is embedded.
  EXPECT_FALSE(std::filesystem::exists(directory_.path() + "/App-report-0000000000000001.old"));
  EXPECT_EQ(report["report"]["type"], "minimal");
  EXPECT_EQ(report["recrash_report"]["report"]["id"], "first");
  EXPECT_EQ(report["recrash_report"]["crash"]["threads"][0]["index"], 0);
  EXPECT_EQ(report["crash"]["error"]["signal"]["name"], "SIGBUS");
  // A minimal report describes the one crashed thread under "crashed_thread", without its notable
  // addresses.
  EXPECT_EQ(report["crash"]["crashed_thread"]["crashed"], true);
  EXPECT_FALSE(report["crash"]["crashed_thread"].contains("notable_addresses"));
}

// The parent directory does not exist and the writer does not create it. The call simply has to
// return, leaving nothing behind.
TEST_F(ReportWriterTest, NothingIsWrittenWhereTheFileCannotBeCreated) {
  const std::string missing = directory_.path() + "/missing/App-report-0000000000000002.json";
  rurerecrashreport_write_standard_report(&context_, missing.c_str());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
