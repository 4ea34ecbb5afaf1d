// Crashes of whole programs the way users' programs crash: a child program
// (crash_scenario_child, and a Qt one for QThread) installs the recorder and
// dies; the test reads the reports it left, checks the signal it died of and
// what its next start sees. The test runner itself never crashes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/run_shares.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere_crash/child_reports.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pexamo::test::CommandOptions;
using pexamo::test::CommandResult;
using pexamo::test::runCommand;

constexpr const char* kAppName = "crashchild";

CommandResult runChild(const std::string& program, const std::string& scenario,
                       const std::string& directory) {
  return runCommand({program, scenario, directory}, {}, crashChildOptions());
}

CommandResult runChild(const std::string& scenario, const std::string& directory) {
  return runChild(RURERE_CRASH_SCENARIO_CHILD, scenario, directory);
}

bool namesFunction(const json& thread, const std::string& function) {
  for (const auto& frame : thread["backtrace"]["contents"]) {
    if (frame.value("symbol_name", "") == function) return true;
  }
  return false;
}

bool lastRunCrashed(const std::string& program, const std::string& directory) {
  const CommandResult state =
      runChild(program == "" ? RURERE_CRASH_SCENARIO_CHILD : program, "state", directory);
  return state.stdoutText.find("crashed_last_launch=1") != std::string::npos;
}

// Two threads fault together: the first to enter the fatal path writes one
// complete standard report, the other waits and neither writes nor raises,
// and the process dies of the fault. (Before, the second thread took the
// fault for a crash inside the handler and the process often died with no
// report or a cut-off one.)
TEST(CrashRobustnessTest, TwoThreadsFaultingTogetherLeaveOneCompleteReport) {
  constexpr int kRuns = 8;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const TempDir directory;
    const CommandResult result = runChild("two-faults", directory.path());
    EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
    const auto files = reportFiles(directory.path());
    ASSERT_EQ(files.size(), 1u) << result.stdoutText;
    const json report = readJson(files.front());
    ASSERT_FALSE(report.is_discarded()) << files.front();
    EXPECT_EQ(report["report"]["type"], "standard");
    EXPECT_FALSE(report.contains("recrash_report"));
    EXPECT_EQ(report["crash"]["error"]["signal"]["name"], "SIGSEGV");
    const json* thread = crashedThread(report);
    ASSERT_NE(thread, nullptr) << report["crash"]["threads"].dump(1);
    EXPECT_TRUE(namesFunction(*thread, "rurere_child_fault_first") ||
                namesFunction(*thread, "rurere_child_fault_second"))
        << (*thread)["backtrace"].dump(1);
    // The report is complete up to its last section.
    EXPECT_TRUE(report.contains("debug"));
    EXPECT_EQ(result.stdoutText.find("Could not rename"), std::string::npos) << result.stdoutText;
  }
}

// The event callback faults before it reaches the writer: the crash inside
// the handling writes the report, whose crashed thread leads back through
// the app's fault and both its callers, and the next start knows that the
// run crashed. (Before, the second fault switched the app-state monitor off
// with the others before the crash was marked.)
TEST(CrashRobustnessTest, AFaultInTheHandlingBeforeTheReportStillMarksTheCrash) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer runs fault handlers with every signal blocked: a fault inside "
                  "one ends the process at once";
#endif
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const TempDir directory;
    const CommandResult result = runChild("handling-faults-before-writing", directory.path());
    EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
    const auto files = reportFiles(directory.path());
    ASSERT_EQ(files.size(), 1u) << result.stdoutText << result.stderrText;
    const json report = readJson(files.front());
    ASSERT_FALSE(report.is_discarded()) << files.front();
    const json* thread = crashedThread(report);
    ASSERT_NE(thread, nullptr) << report["crash"]["threads"].dump(1);
    const std::vector<std::string> functions =
        functionsOnThread(report, *thread, RURERE_CRASH_SCENARIO_CHILD);
    const auto fault = std::find(functions.begin(), functions.end(), "rurere_child_app_fault");
    ASSERT_NE(fault, functions.end()) << testing::PrintToString(functions);
    ASSERT_GE(functions.end() - fault, 3) << testing::PrintToString(functions);
    EXPECT_EQ(*(fault + 1), "rurere_child_app_inner") << testing::PrintToString(functions);
    EXPECT_EQ(*(fault + 2), "rurere_child_app_outer") << testing::PrintToString(functions);
    EXPECT_TRUE(lastRunCrashed("", directory.path()));
  }
}

std::set<std::string> threadNames(const json& report) {
  std::set<std::string> names;
  for (const auto& thread : report["crash"]["threads"]) {
    if (thread.contains("name")) names.insert(thread["name"].get<std::string>());
  }
  return names;
}

// With nothing but the default action after the recorder, the stopped
// threads stay stopped until the process ends; the report still names
// each of them (as each read its own name while it stopped).
TEST(CrashRobustnessTest, TheReportNamesEveryStoppedThread) {
  const TempDir directory;
  const CommandResult result = runChild("named-threads", directory.path());
  EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText;
  const json report = readJson(files.front());
  ASSERT_FALSE(report.is_discarded()) << files.front();
  const std::set<std::string> names = threadNames(report);
  for (const char* name : {"rurere-idle-0", "rurere-idle-1", "rurere-idle-2"}) {
    EXPECT_EQ(names.count(name), 1u) << name << " in " << report["crash"]["threads"].dump(1);
  }
  EXPECT_TRUE(report.contains("debug"));
}

// The text after "<key>=" on a line of the child's output; empty when absent.
std::string reported(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// A thread renames itself, and so does the crashing thread, after the cached
// thread list last saw them (that list is refreshed once a minute once the
// recorder has run a few seconds): the report names each as it was called at
// the crash, the stopped thread by the name it read as it stopped and the
// crashed one by its live name. (Before, the list's stale names came first.)
TEST(CrashRobustnessTest, TheReportNamesThreadsAsTheyWereCalledAtTheCrash) {
  const TempDir directory;
  const CommandResult result = runChild("renamed-threads", directory.path());
  EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
  // The list held the first names when the threads were renamed.
  ASSERT_EQ(reported(result.stdoutText, "cached"), "rurere-before") << result.stdoutText;
  const std::string mainBefore = reported(result.stdoutText, "main_before");
  ASSERT_NE(mainBefore, "") << result.stdoutText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText;
  const json report = readJson(files.front());
  ASSERT_FALSE(report.is_discarded()) << files.front();
  const json* crashed = crashedThread(report);
  ASSERT_NE(crashed, nullptr) << report["crash"]["threads"].dump(1);
  EXPECT_EQ(crashed->value("name", ""), "rurere-crasher") << crashed->dump(1);
  const std::set<std::string> names = threadNames(report);
  EXPECT_EQ(names.count("rurere-after"), 1u) << report["crash"]["threads"].dump(1);
  for (const std::string& stale : {std::string("rurere-before"), mainBefore}) {
    EXPECT_EQ(names.count(stale), 0u) << stale << " in " << report["crash"]["threads"].dump(1);
  }
}

// The value after "<key>=" on every line of the child's output that has it.
std::vector<long> allReported(const std::string& output, const std::string& key) {
  std::vector<long> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(std::stol(line.substr(key.size() + 1)));
  }
  return values;
}

struct ForkedCrashCase {
  const char* name;
  const char* scenario;
  // The child's parent at the crash: the one that forked it, or the
  // supervisor that adopted it once that one had ended.
  const char* parentAtCrash;
};

void PrintTo(const ForkedCrashCase& test, std::ostream* out) {
  *out << test.scenario;
}

class ForkedChildCrashTest : public testing::TestWithParam<ForkedCrashCase> {};

// A child of fork() crashes: its report is the child's, whether the process
// that forked it still runs or has ended. Its own ids, its own two threads
// by their names with the crashed one marked and walked back to the fault,
// none of the parent's threads; and the crash state, which counts the
// parent's launches, is the parent's to write. (Before, the report carried
// the parent's ids and listed the parent's threads, with no crashed thread,
// and the child's crash marked the parent's launch as crashed.)
TEST_P(ForkedChildCrashTest, TheReportDescribesTheChild) {
  const ForkedCrashCase& test = GetParam();
  const TempDir directory;
  const CommandResult result = runChild(test.scenario, directory.path());
  ASSERT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  const std::string output = result.stdoutText;
  const long child = std::stol("0" + reported(output, "child"));
  ASSERT_NE(child, 0) << output;
  EXPECT_NE(output.find("ended=" + std::to_string(child) + " signal=" + std::to_string(SIGSEGV)),
            std::string::npos)
      << output;
  ASSERT_EQ(reported(output, "parent_at_crash"), reported(output, test.parentAtCrash)) << output;
  const json report = onlyReport(directory.path());
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["system"].value("process_id", 0L), child) << report["system"].dump(1);
  EXPECT_EQ(std::to_string(report["system"].value("parent_process_id", 0L)),
            reported(output, "parent_at_crash"))
      << report["system"].dump(1);
  EXPECT_EQ(threadNames(report), (std::set<std::string>{"rurere-forked", "rurere-helper"}))
      << report["crash"]["threads"].dump(1);
  EXPECT_EQ(report["crash"]["threads"].size(), 2u) << report["crash"]["threads"].dump(1);
  const json* crashed = crashedThread(report);
  ASSERT_NE(crashed, nullptr) << report["crash"]["threads"].dump(1);
  EXPECT_EQ(crashed->value("name", ""), "rurere-forked");
  EXPECT_TRUE(namesFunction(*crashed, "rurere_child_app_fault")) << (*crashed)["backtrace"].dump(1);
  EXPECT_TRUE(namesFunction(*crashed, "rurere_child_app_outer")) << (*crashed)["backtrace"].dump(1);
  EXPECT_FALSE(lastRunCrashed("", directory.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Parents, ForkedChildCrashTest,
    testing::Values(ForkedCrashCase{"ParentAlive", "fork-child", "parent"},
                    ForkedCrashCase{"ParentEnded", "fork-orphan", "supervisor"}),
    [](const testing::TestParamInfo<ForkedCrashCase>& info) { return info.param.name; });

// Three children crash one after the other, then their parent: four
// reports under four names, none of them tried first under a name another
// had taken, each of its own process. (Before, each child went on from the
// parent's next report ID, so every later report met the names of the ones
// before: "File exists", once for each, and the parent's own report last.)
TEST(ForkedChildCrashTest, ChildrenAndParentReportUnderNamesOfTheirOwn) {
  const TempDir directory;
  const CommandResult result = runChild("fork-children", directory.path());
  ASSERT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  const std::string output = result.stdoutText;
  EXPECT_EQ(output.find("File exists"), std::string::npos) << output;
  std::vector<long> expected = allReported(output, "child");
  ASSERT_EQ(expected.size(), 3u) << output;
  expected.push_back(std::stol("0" + reported(output, "parent")));
  std::sort(expected.begin(), expected.end());
  std::vector<long> reportedBy;
  for (const auto& file : reportFiles(directory.path())) {
    const json report = readJson(file);
    ASSERT_TRUE(report.is_object()) << file;
    reportedBy.push_back(report["system"].value("process_id", 0L));
  }
  std::sort(reportedBy.begin(), reportedBy.end());
  EXPECT_EQ(reportedBy, expected) << output;
  EXPECT_TRUE(lastRunCrashed("", directory.path()));
}

// A handler the app installed before the recorder gets the fault after the
// report, with every other thread running again: it may need one of them.
TEST(CrashRobustnessTest, APreviousHandlerRunsWithTheOtherThreadsRunning) {
  const TempDir directory;
  const CommandResult result = runChild("previous-handler-needs-a-thread", directory.path());
  EXPECT_EQ(result.exitCode, 42) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find("helper_ran=1"), std::string::npos) << result.stdoutText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText;
  const json report = readJson(files.front());
  ASSERT_FALSE(report.is_discarded()) << files.front();
  EXPECT_EQ(threadNames(report).count("rurere-idle-0"), 1u) << report["crash"]["threads"].dump(1);
}

// --- The host's own signals beside the recorder ---------------------------

// The host's fault handler, installed before the recorder, mends faults on a
// guard page and takes a fault only with the access-error code and an
// address in its page, as runtimes do: it is called once, with the real
// fault, and the report is kept. (Before, the recorder raised the signal
// again: the host's first call had the code of a raise and no address, and
// the host gave up.)
TEST(HostSignalsTest, AMendedFaultReachesTheHostsHandlerAsItWasRaised) {
  const TempDir directory;
  const CommandResult result = runChild("host-mends-a-fault", directory.path());
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  EXPECT_NE(
      result.stdoutText.find("host_calls=1 code=" + std::to_string(SEGV_ACCERR) + " in_page=1\n"),
      std::string::npos)
      << result.stdoutText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText;
  const json report = readJson(files.front());
  EXPECT_EQ(report["crash"]["error"]["signal"]["name"], "SIGSEGV");
}

// A signal sent with a value (sigqueue) reaches the host's handler with its
// own code, sender and value, after the report. (Before: the code of a
// raise, and no value.)
TEST(HostSignalsTest, ASentSignalReachesTheHostsHandlerWithItsOwnInformation) {
  const TempDir directory;
  const CommandResult result = runChild("host-gets-a-sent-signal", directory.path());
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find("sent_calls=1 code=" + std::to_string(SI_QUEUE) +
                                   " value=4321 from_self=1\n"),
            std::string::npos)
      << result.stdoutText;
  EXPECT_EQ(reportFiles(directory.path()).size(), 1u) << result.stdoutText;
}

// A process that survived a fault its handler mended, and restarted the
// recorder, reports its next crash (on another thread) and dies of it.
// (Before, the fatal path kept its first owner: the crashing thread waited,
// returned and faulted again for good; the process ran until killed.)
TEST(HostSignalsTest, ACrashAfterAMendedFaultAndARestartIsReported) {
  const TempDir directory;
  CommandOptions options = crashChildOptions();
  options.timeout = std::chrono::seconds(40);
  const CommandResult result = runCommand(
      {RURERE_CRASH_SCENARIO_CHILD, "crash-after-a-mended-fault", directory.path()}, {}, options);
  EXPECT_FALSE(result.timedOut) << result.stdoutText;
  EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find("mended\n"), std::string::npos) << result.stdoutText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 2u) << result.stdoutText;
  bool secondReported = false;
  for (const auto& file : files) {
    const json report = readJson(file);
    ASSERT_FALSE(report.is_discarded()) << file;
    EXPECT_FALSE(report.contains("recrash_report")) << file;
    const json* thread = crashedThread(report);
    if (thread != nullptr && namesFunction(*thread, "rurere_child_fault_second")) {
      secondReported = true;
    }
  }
  EXPECT_TRUE(secondReported);
}

// A thread that blocks the parking signal is left running at the crash, and
// the report says so; the other thread is stopped as usual. (Before: no
// mark.)
TEST(HostSignalsTest, AThreadThatBlocksTheParkingSignalIsMarkedInTheReport) {
  const TempDir directory;
  const CommandResult result = runChild("thread-blocks-parking", directory.path());
  EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText;
  const json report = readJson(files.front());
  bool blockerMarked = false;
  for (const auto& thread : report["crash"]["threads"]) {
    const std::string name = thread.value("name", "");
    if (name == "rurere-blocker") blockerMarked = thread.value("blocks_suspension", false);
    if (name == "rurere-idle-0") {
      EXPECT_FALSE(thread.contains("blocks_suspension")) << thread.dump(1);
      EXPECT_TRUE(thread.contains("registers")) << thread.dump(1);
    }
  }
  EXPECT_TRUE(blockerMarked) << report["crash"]["threads"].dump(1);
}

// Programs that use the recorder beside signals of their own and say what
// they found; each must exit normally with its line.
struct HostSignalsCase {
  const char* name;
  const char* scenario;
  const char* line;
};

class HostSignalsLines : public testing::TestWithParam<HostSignalsCase> {};

TEST_P(HostSignalsLines, TheProgramFindsItsSignalsAsItLeftThem) {
  const HostSignalsCase& test = GetParam();
  const TempDir directory;
  const CommandResult result = runChild(test.scenario, directory.path());
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find(std::string(test.line) + "\n"), std::string::npos)
      << result.stdoutText;
}

const HostSignalsCase kHostSignalsCases[] = {
    // The host ignores SIGPIPE and hooks SIGABRT after the start: close
    // leaves both, puts back every other handled signal as it was before the
    // start (the exception stage's handlers too), and a write into a closed
    // pipe fails instead of killing the process. (Before: both were reset,
    // the exception stage's handlers stayed, and the write ended the process
    // with SIGPIPE.)
    {"CloseKeepsTheHostsLaterHandlersAndRemovesAllOfOurs", "close-after-host-handlers",
     "pipe_ignored=1 abort_kept=1 changed=0 survived_pipe=1"},
    // The starting thread's own alternate stack is neither replaced at start
    // nor taken at close. (Before, the start replaced it with the
    // recorder's.)
    {"TheStartingThreadsOwnSignalStackIsKept", "host-stack", "kept_at_start=1 kept_at_close=1"},
    // A start on one thread, a close from another (which cannot reach the
    // first thread's stack), then a start and close on a third: the two
    // starting threads get stacks of their own, and the second gives its
    // back at close. (Before, both shared the recorder's one static stack,
    // and close gave nothing back.)
    {"StartsFromTwoThreadsNeverShareOneSignalStack", "starts-from-two-threads",
     "first=1 second=1 distinct=1 second_after_close=0"},
};

INSTANTIATE_TEST_SUITE_P(HostSignalsTest, HostSignalsLines, testing::ValuesIn(kHostSignalsCases),
                         [](const testing::TestParamInfo<HostSignalsCase>& info) {
                           return std::string(info.param.name);
                         });

struct OverflowCase {
  const char* name;
  const char* scenario;
  bool qt;
};

class StackOverflowTest : public testing::TestWithParam<OverflowCase> {};

// A thread started after install overflows its stack: its own alternate
// signal stack lets the handler run, so the report exists, names the
// recursing function on the crashed thread, and the next start knows.
TEST_P(StackOverflowTest, AThreadStartedAfterInstallReportsItsOverflow) {
  const OverflowCase& test = GetParam();
  const std::string program = test.qt ? RURERE_CRASH_QT_CHILD : RURERE_CRASH_SCENARIO_CHILD;
  const TempDir directory;
  const CommandResult result = runChild(program, test.scenario, directory.path());
  EXPECT_EQ(result.signal, SIGSEGV) << result.stdoutText << result.stderrText;
  const auto files = reportFiles(directory.path());
  ASSERT_EQ(files.size(), 1u) << result.stdoutText << result.stderrText;
  const json report = readJson(files.front());
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["report"]["type"], "standard");
  const json* thread = crashedThread(report);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(namesFunction(*thread, "rurere_child_recurse")) << (*thread)["backtrace"].dump(1);
  EXPECT_EQ((*thread)["stack"]["overflow"], true);
  EXPECT_TRUE(lastRunCrashed(program, directory.path()));
}

const OverflowCase kOverflowCases[] = {
    {"StdThread", "overflow-thread", false},
    {"DispatchWorker", "overflow-dispatch", false},
    {"QThread", "overflow-qthread", true},
};

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflowTest, testing::ValuesIn(kOverflowCases),
                         [](const testing::TestParamInfo<OverflowCase>& info) {
                           return std::string(info.param.name);
                         });

// The interposed thread creation gives new threads a stack and leaves the
// ones that existed before install as they were; the executable carries
// the definition whatever its link order.
TEST(CrashRobustnessTest, ThreadsStartedAfterInstallGetAnAlternateSignalStack) {
  const TempDir directory;
  // AddressSanitizer would give every thread a stack of its own.
  CommandOptions options = crashChildOptions();
  options.environment["ASAN_OPTIONS"] = *options.environment["ASAN_OPTIONS"] + ":use_sigaltstack=0";
  const CommandResult result =
      runCommand({RURERE_CRASH_SCENARIO_CHILD, "stacks", directory.path()}, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find("before=0 after=1 after_size=131072 top_resident=1\n"),
            std::string::npos)
      << result.stdoutText;

  for (const char* program : {RURERE_CRASH_SCENARIO_CHILD, RURERE_CRASH_TEST_BINARY}) {
    const CommandResult symbols = runCommand({"nm", "--defined-only", program});
    ASSERT_EQ(symbols.exitCode, 0);
    EXPECT_NE(symbols.stdoutText.find(" T pthread_create\n"), std::string::npos) << program;
  }
}

#if defined(PEXAMO_ASAN)
// A thread that has a stack already (the sanitizer's, which it unmaps when
// the thread ends) keeps it: freeing it twice would unmap someone else's
// memory.
TEST(CrashRobustnessTest, AStackTheSanitizerInstalledIsKept) {
  const TempDir directory;
  CommandOptions options = crashChildOptions();
  options.environment["ASAN_OPTIONS"] = *options.environment["ASAN_OPTIONS"] + ":use_sigaltstack=1";
  const CommandResult result =
      runCommand({RURERE_CRASH_SCENARIO_CHILD, "stacks", directory.path()}, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stdoutText.find("after=1"), std::string::npos) << result.stdoutText;
  EXPECT_EQ(result.stdoutText.find("after_size=131072"), std::string::npos) << result.stdoutText;
}
#endif

// A machine without DMI data or a device tree (containers, many virtual
// machines) has no hardware model: the start logs nothing about it and the
// report leaves it out.
TEST(CrashRobustnessTest, AMissingHardwareModelIsNeitherLoggedNorReported) {
  if (fs::exists("/sys/class/dmi/id/product_name") || fs::exists("/proc/device-tree/model")) {
    GTEST_SKIP() << "this machine names its model";
  }
  const TempDir directory;
  const CommandResult start = runChild("state", directory.path());
  ASSERT_EQ(start.exitCode, 0) << start.stderrText;
  EXPECT_EQ(start.stdoutText.find("hw.model"), std::string::npos) << start.stdoutText;

  const CommandResult crash = runChild("segv-on-release", directory.path());
  EXPECT_EQ(crash.signal, SIGSEGV);
  EXPECT_EQ(crash.stdoutText.find("hw.model"), std::string::npos) << crash.stdoutText;
  std::vector<fs::path> reports;
  for (const auto& file : reportFiles(directory.path())) {
    if (file.extension() == ".json") reports.push_back(file);
  }
  ASSERT_EQ(reports.size(), 1u);
  const json report = readJson(reports.front());
  EXPECT_TRUE(report["system"].is_object());
  EXPECT_FALSE(report["system"].contains("machine")) << report["system"].dump(1);
}

// An exception escapes an event handler on the main thread, and another
// thread faults while the application hands it to the recorder: the
// exception's report owns the fatal path, the faulting thread waits, and
// the process ends as the exception ends it (abort), with one complete
// report. (Before, the application's path stopped the threads without
// taking the ownership: the fault became a second owner, and its report,
// or a report of a crash during handling, replaced the exception's.)
constexpr int kExceptionRuns = 30;
constexpr int kExceptionShares = 5;

class CrashRobustnessRuns : public testing::TestWithParam<int> {};

TEST_P(CrashRobustnessRuns, TheApplicationsExceptionOwnsTheFatalPath) {
  for (const int run : pexamo::test::runsOfShare(kExceptionRuns, kExceptionShares, GetParam())) {
    SCOPED_TRACE("run " + std::to_string(run));
    const TempDir directory;
    const CommandResult result =
        runChild(RURERE_CRASH_QT_CHILD, "exception-while-another-faults", directory.path());
    EXPECT_EQ(result.signal, SIGABRT) << result.stdoutText << result.stderrText;
    const auto files = reportFiles(directory.path());
    ASSERT_EQ(files.size(), 1u) << result.stdoutText << result.stderrText;
    const json report = readJson(files.front());
    ASSERT_FALSE(report.is_discarded()) << files.front();
    EXPECT_EQ(report["report"]["type"], "standard");
    EXPECT_FALSE(report.contains("recrash_report"));
    const json error = report["crash"].value("error", json::object());
    EXPECT_EQ(error.value("type", ""), "nsexception") << error.dump(1);
    EXPECT_EQ(error.value("reason", ""), "thrown by an event handler") << error.dump(1);
    const json* thread = crashedThread(report);
    ASSERT_NE(thread, nullptr) << report["crash"]["threads"].dump(1);
    EXPECT_EQ((*thread).value("name", ""), "exception-main") << (*thread).dump(1);
    EXPECT_TRUE(namesFunction(*thread, "rurere_child_event_handler_throws"))
        << (*thread)["backtrace"].dump(1);
    EXPECT_TRUE(report.contains("debug"));
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, CrashRobustnessRuns, testing::Range(0, kExceptionShares));

// SIGTERM is the ordinary request to quit: the process dies of it, leaves
// no report, and the next start does not take it for a crash.
TEST(CrashRobustnessTest, TerminationRequestIsNoCrash) {
  const TempDir directory;
  const CommandResult result = runChild("sigterm", directory.path());
  EXPECT_EQ(result.signal, SIGTERM) << result.stdoutText;
  EXPECT_TRUE(reportFiles(directory.path()).empty());
  EXPECT_FALSE(lastRunCrashed("", directory.path()));
}

// Processes of one app crashing at the same moment into one folder each
// keep their report: IDs start at the microsecond clock, and a taken ID
// makes the writer move to the next.
TEST(CrashRobustnessTest, ProcessesCrashingAtOnceKeepEveryReport) {
  constexpr int kProcesses = 10;
  const TempDir directory;
  std::vector<pexamo::test::Process> children;
  for (int index = 0; index < kProcesses; ++index) {
    pexamo::test::SpawnOptions options;
    options.argv = {RURERE_CRASH_SCENARIO_CHILD, "segv-on-release", directory.path()};
    options.environment = crashChildOptions().environment;
    options.stdinLifeline = true;
    children.push_back(pexamo::test::Process::spawn(options));
  }
  // Every child is installed before any crashes: a late install would
  // prune the folder to the report limit under the others.
  const auto readyCount = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(directory.path())) {
      if (entry.path().filename().string().rfind("ready-", 0) == 0) ++count;
    }
    return count;
  };
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return readyCount() == kProcesses; },
                                      std::chrono::seconds(60)));
  for (auto& child : children) child.closeLifeline();
  for (auto& child : children) {
    const auto status = child.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGSEGV);
  }
  const auto files = reportFiles(directory.path());
  std::set<std::string> names;
  for (const auto& file : files) {
    names.insert(file.filename().string());
    EXPECT_FALSE(readJson(file).is_discarded()) << file;
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses));
}

// A report whose ID is 0 (an old seed could produce it) is listed and read
// like any other; names that are not reports are not.
TEST(CrashRobustnessTest, AReportWithIDZeroIsListedAndRead) {
  const TempDir directory;
  const std::string reports = directory.path() + "/Reports";
  fs::create_directories(reports);
  std::ofstream(reports + "/" + kAppName + "-report-0000000000000000.json")
      << R"({"report":{"id":"A","type":"standard"},"crash":{}})";
  std::ofstream(reports + "/" + kAppName + "-report-0000000000000000.old") << "{}";
  fs::create_directories(reports + "/" + kAppName + "-report-0000000000000001-attachments");
  report_store_initialize(kAppName, reports.c_str());
  EXPECT_EQ(report_store_report_count(), 1);
  std::int64_t ids[4] = {-1, -1, -1, -1};
  ASSERT_EQ(report_store_report_ids(ids, 4), 1);
  EXPECT_EQ(ids[0], 0);
  const auto text = rurerecrash_readReport(0);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"standard\""), std::string::npos);
}

// The first ID is the wall clock in microseconds, so no launch starts at 0
// and launches a second apart start far apart.
TEST(CrashRobustnessTest, ReportIDsStartAtTheMicrosecondClock) {
  const TempDir directory;
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  report_store_initialize(kAppName, (directory.path() + "/Reports").c_str());
  char path[RURERECRASH_MAX_PATH_LENGTH];
  const std::int64_t first = report_store_next_report_path(path);
  const std::int64_t second = report_store_next_report_path(path);
  EXPECT_GE(first, before);
  EXPECT_LT(first, before + 60 * 1000000LL);
  EXPECT_EQ(second, first + 1);
}

}  // namespace
