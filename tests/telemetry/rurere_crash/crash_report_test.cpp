// Whole crashes: a child process installs the recorder, crashes in one of
// the ways a program can die, and must leave a report that parses, names the
// signal and the crashing thread's stack, and then die of the original
// signal. The parent reads the report back through the store and the fixer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

// The crashing functions are exported C names, so that the report's
// symbolication (from the dynamic symbol table) can be checked by name.
extern "C" {

__attribute__((noinline, no_sanitize("undefined"))) void rurere_test_crash_segv() {
  *pexamo::test::nullTarget() = 1;
}

// Keeps a pointer to a text on its stack frame, next to the stack pointer
// at the fault.
__attribute__((noinline, no_sanitize("undefined"))) void rurere_test_crash_segv_with_text() {
  const char* volatile text = "a notable text on the stack";
  *pexamo::test::nullTarget() = static_cast<int>(text[0]);
}

// Faults on a thread of its own while the main thread waits for it.
__attribute__((noinline)) void rurere_test_crash_on_worker() {
  pthread_t worker;
  ::pthread_create(
      &worker, nullptr,
      [](void*) -> void* {
        ::pthread_setname_np(::pthread_self(), "crash-worker");
        rurere_test_crash_segv();
        return nullptr;
      },
      nullptr);
  ::pthread_join(worker, nullptr);
}

__attribute__((noinline)) void rurere_test_crash_bus() {
  char path[] = "/tmp/rurere-crash-bus-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  // A mapping past the end of an empty file faults with SIGBUS.
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  std::printf("%d\n", *static_cast<volatile int*>(page));
}

__attribute__((noinline, no_sanitize("undefined"))) void rurere_test_crash_fpe() {
#if defined(__x86_64__)
  // An integer division by zero, which no compiler may fold away.
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::
                   : "eax", "ecx", "edx");
#else
  ::raise(SIGFPE);
#endif
}

__attribute__((noinline)) void rurere_test_crash_ill() {
  __builtin_trap();
}

__attribute__((noinline)) void rurere_test_crash_abort() {
  std::abort();
}

__attribute__((noinline)) void rurere_test_crash_throw() {
  throw std::runtime_error("boom from the test");
}

// Stops only when the stack is gone (the limit is never reached).
volatile int rurere_test_recursion_limit = 1 << 30;

__attribute__((noinline)) void rurere_test_crash_throw_int() {
  throw 42;
}

__attribute__((noinline)) void rurere_test_crash_throw_text() {
  throw "a thrown text";
}

__attribute__((noinline)) int rurere_test_crash_recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth >= rurere_test_recursion_limit) return frame[0];
  return rurere_test_crash_recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void rurere_test_crash_overflow() {
  std::printf("%d\n", rurere_test_crash_recurse(0));
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kReportAppName = "crashtest";
constexpr const char* kDirectoryVariable = "RURERE_CRASH_REPORT_TEST_DIR";

struct CrashCase {
  const char* name;
  RurereCrashMonitorType monitors;
  void (*crash)();
  int deathSignal;
  int reportSignal;
  const char* signalName;
  const char* type;
  // The function the crashed thread's stack must name (null when the stack
  // leaves through system code without frame pointers).
  const char* function;
  bool crashInsideHandler;
  bool introspectMemory = false;
  const char* threadName = "crash-main";
  // For thrown values: the description and the type's name.
  const char* reason = "boom from the test";
  const char* thrownType = "St13runtime_error";
};

void crashAgainWhileReporting(RurereCrash_MonitorContext* context) {
  rurerecrash_on_crash(context);
  if (!context->crashedDuringCrashHandling) rurere_test_crash_segv();
}

[[noreturn]] void crashInChild(const CrashCase& test, const std::string& directory) {
  ::pthread_setname_np(::pthread_self(), "crash-main");
  rurerecrash_set_monitoring(test.monitors);
  rurerecrash_install_at_path(kReportAppName, directory.c_str());
  rurerecrashcm_system_getAPI()->setEnabled(true);
  rurerecrash_set_user_info_json(R"({"account":"tester"})");
  rurerecrash_set_introspect_memory(test.introspectMemory);
  if (test.crashInsideHandler) monitor_set_event_callback(crashAgainWhileReporting);
  // The death test catches exceptions of the statement; one leaving a
  // noexcept function goes to std::terminate as an uncaught one does.
  [&test]() noexcept { test.crash(); }();
  std::_Exit(0);
}

bool stackNames(json thread, const std::string& function) {
  for (const auto& frame : thread["backtrace"]["contents"]) {
    if (frame.value("symbol_name", "") == function) return true;
  }
  return false;
}

const json* reportedCrashedThread(const json& threads) {
  const json* found = nullptr;
  for (const auto& thread : threads) {
    if (thread["crashed"] == true) {
      if (found != nullptr) return nullptr;  // two crashed threads is wrong too
      found = &thread;
    }
  }
  return found;
}

// Checks what every report of a crash holds about its cause and its thread.
void expectCrashOfThread(json crash, json thread, const CrashCase& test) {
  EXPECT_EQ(crash["error"]["signal"]["signal"], test.reportSignal);
  EXPECT_EQ(crash["error"]["signal"]["name"], test.signalName);
  EXPECT_EQ(crash["error"]["type"], test.type);
  EXPECT_EQ(thread["name"], test.threadName);
  EXPECT_EQ(thread["crashed"], true);
  EXPECT_FALSE(thread["backtrace"]["contents"].empty());
  if (test.function != nullptr) {
    EXPECT_TRUE(stackNames(thread, test.function)) << thread["backtrace"].dump(2);
  }
}

class CrashReportTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, TheChildLeavesAReportAndDiesOfTheSignal) {
  const CrashCase& test = GetParam();
  // The death test re-runs this body in a fresh process up to EXPECT_EXIT;
  // that child must use the parent's directory.
  std::optional<TempDir> ownDirectory;
  std::string directory;
  if (const char* inherited = std::getenv(kDirectoryVariable)) {
    directory = inherited;
  } else {
    directory = ownDirectory.emplace().path();
  }
  ScopedTestEnvironment sharedDirectory(kDirectoryVariable, directory.c_str());
  ScopedTestEnvironment sanitizer("ASAN_OPTIONS",
                              "handle_segv=0:handle_abort=0:handle_sigbus=0:"
                              "handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  EXPECT_EXIT(crashInChild(test, directory), testing::KilledBySignal(test.deathSignal), "");

  report_store_initialize(kReportAppName, (directory + "/Reports").c_str());
  std::int64_t ids[4];
  ASSERT_EQ(report_store_report_ids(ids, 4), 1);
  const std::optional<std::string> text = rurerecrash_readReport(ids[0]);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(json::accept(*text)) << *text;
  json report = json::parse(*text);

  if (test.crashInsideHandler) {
    // The second crash wrote a minimal report around the first one.
    EXPECT_EQ(report["report"]["type"], "minimal");
    json first = report["recrash_report"];
    EXPECT_EQ(first["report"]["type"], "standard");
    EXPECT_EQ(first["report"]["timestamp"].get<std::string>().size(), 20u);
    const json* firstThread = reportedCrashedThread(first["crash"]["threads"]);
    ASSERT_NE(firstThread, nullptr);
    expectCrashOfThread(first["crash"], *firstThread, test);
    expectCrashOfThread(report["crash"], report["crash"]["crashed_thread"], test);
    EXPECT_FALSE(fs::exists(directory + "/Reports/" + std::string(kReportAppName) + "-report-" + [&] {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ids[0]));
      return std::string(hex);
    }() + ".old"));
    return;
  }

  EXPECT_EQ(report["report"]["version"], "3.2.0");
  EXPECT_EQ(report["report"]["type"], "standard");
  EXPECT_EQ(report["report"]["process_name"].get<std::string>().empty(), false);
  EXPECT_EQ(report["report"]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(report["report"]["timestamp"].get<std::string>().size(), 20u);
  EXPECT_FALSE(report["binary_images"].empty());
  EXPECT_EQ(report["system"]["cpu_arch"], "x86_64");
  EXPECT_GT(report["system"]["process_id"], 0);
  const bool withAppState = (test.monitors & RurereCrashMonitorTypeApplicationState) != 0;
  EXPECT_EQ(report["system"]["application_stats"]["launches_since_last_crash"],
            withAppState ? 1 : 0);
  EXPECT_EQ(report["user"]["account"], "tester");
  EXPECT_TRUE(report["process"].is_object());

  const json& threads = report["crash"]["threads"];
  EXPECT_GE(threads.size(), 2u);  // the recorder's own helper threads at least
  const json* thread = reportedCrashedThread(threads);
  ASSERT_NE(thread, nullptr) << threads.dump(2);
  expectCrashOfThread(report["crash"], *thread, test);
  if (std::string(test.threadName) != "crash-main") {
    // The waiting main thread is listed beside the crashed one. (Whether it
    // parked in time to show its registers depends on the machine's load.)
    bool sawMain = false;
    for (const auto& other : threads) {
      if (other.value("name", "") != "crash-main") continue;
      sawMain = true;
      EXPECT_EQ(other["crashed"], false);
      EXPECT_EQ(other["current_thread"], false);
    }
    EXPECT_TRUE(sawMain);
  }
  if (test.introspectMemory) {
    bool found = false;
    for (const auto& item : thread->at("notable_addresses").items()) {
      if (item.value()["type"] == "string" &&
          item.value()["value"] == "a notable text on the stack") {
        found = true;  // held by a register or a stack word near the pointer
      }
    }
    EXPECT_TRUE(found) << thread->at("notable_addresses").dump(2);
  } else {
    EXPECT_FALSE(thread->contains("notable_addresses"));
  }
  if (test.function != nullptr && std::string(test.type) != "cpp_exception") {
    // addr2line, reading the executable's debug information, puts the
    // interrupted instruction into the crashing function.
    const std::uint64_t address = (*thread)["backtrace"]["contents"][0]["instruction_addr"];
    json executable;
    for (const auto& image : report["binary_images"]) {
      if (image["name"] == fs::read_symlink("/proc/self/exe").string()) executable = image;
    }
    ASSERT_FALSE(executable.is_null());
    const std::uint64_t slide = executable["image_addr"].get<std::uint64_t>() -
                                executable["image_vmaddr"].get<std::uint64_t>();
    char linkTime[32];
    std::snprintf(linkTime, sizeof linkTime, "0x%llx",
                  static_cast<unsigned long long>(address - slide));
    const std::string named =
        runProgram({"addr2line", "-f", "-e", executable["name"].get<std::string>(), linkTime});
    EXPECT_EQ(named.substr(0, named.find('\n')), test.function) << named;
  }
  if (std::string(test.type) == "cpp_exception") {
    // Registers are not known outside a signal: no stack dump, but the
    // thrower's stack and the thrown value.
    EXPECT_FALSE(thread->contains("stack"));
    EXPECT_EQ(report["crash"]["error"]["reason"], test.reason);
    EXPECT_EQ(report["crash"]["error"]["cpp_exception"]["name"], test.thrownType);
  } else {
    json stack = thread->at("stack");
    if (std::string(test.name) == "StackOverflow") {
      // The words beyond the stack pointer lie in the guard page.
      EXPECT_EQ(stack["error"], "Stack contents not accessible");
      EXPECT_EQ(stack["overflow"], true);
    } else {
      EXPECT_EQ(stack["contents"].get<std::string>().size(), 480u);
      EXPECT_EQ(stack["overflow"], false);
    }
    EXPECT_TRUE(thread->contains("registers"));
  }
  if (std::string(test.type) == "mach") {
    EXPECT_EQ(report["crash"]["error"]["mach"]["exception_name"], "EXC_BAD_ACCESS");
    EXPECT_EQ(report["crash"]["error"]["mach"]["code_name"], "KERN_INVALID_ADDRESS");
    EXPECT_EQ((*thread)["current_thread"], false);  // an exception-handler thread wrote it
  }

  if (withAppState) {
    // The app state saved at the crash tells the next launch.
    std::ifstream stateFile(directory + "/Data/CrashState.json");
    std::stringstream state;
    state << stateFile.rdbuf();
    EXPECT_EQ(json::parse(state.str())["crashedLastLaunch"], true);
  }
}

const CrashCase kCrashCases[] = {
    {"Segv", RurereCrashMonitorTypeAll, rurere_test_crash_segv, SIGSEGV, SIGSEGV, "SIGSEGV",
     "signal", "rurere_test_crash_segv", false},
    {"Bus", RurereCrashMonitorTypeAll, rurere_test_crash_bus, SIGBUS, SIGBUS, "SIGBUS", "signal",
     "rurere_test_crash_bus", false},
    {"Fpe", RurereCrashMonitorTypeAll, rurere_test_crash_fpe, SIGFPE, SIGFPE, "SIGFPE", "signal",
     "rurere_test_crash_fpe", false},
    {"Ill", RurereCrashMonitorTypeAll, rurere_test_crash_ill, SIGILL, SIGILL, "SIGILL", "signal",
     "rurere_test_crash_ill", false},
    {"Abort", RurereCrashMonitorTypeAll, rurere_test_crash_abort, SIGABRT, SIGABRT, "SIGABRT",
     "signal", nullptr, false},
    {"UncaughtException", RurereCrashMonitorTypeAll, rurere_test_crash_throw, SIGABRT, SIGABRT,
     "SIGABRT", "cpp_exception", "rurere_test_crash_throw", false},
    {"UncaughtInteger", RurereCrashMonitorTypeAll, rurere_test_crash_throw_int, SIGABRT, SIGABRT,
     "SIGABRT", "cpp_exception", "rurere_test_crash_throw_int", false, false, "crash-main", "42",
     "i"},
    {"UncaughtText", RurereCrashMonitorTypeAll, rurere_test_crash_throw_text, SIGABRT, SIGABRT,
     "SIGABRT", "cpp_exception", "rurere_test_crash_throw_text", false, false, "crash-main",
     "a thrown text", "PKc"},
    {"StackOverflow", RurereCrashMonitorTypeAll, rurere_test_crash_overflow, SIGSEGV, SIGSEGV,
     "SIGSEGV", "signal", "rurere_test_crash_recurse", false},
    {"ExceptionHandlerThread", RurereCrashMonitorTypeMachException, rurere_test_crash_segv, SIGSEGV,
     SIGSEGV, "SIGSEGV", "mach", "rurere_test_crash_segv", false},
    {"SegvWithIntrospection", RurereCrashMonitorTypeAll, rurere_test_crash_segv_with_text, SIGSEGV,
     SIGSEGV, "SIGSEGV", "signal", "rurere_test_crash_segv_with_text", false, true},
    {"SegvOnAnotherThread", RurereCrashMonitorTypeAll, rurere_test_crash_on_worker, SIGSEGV,
     SIGSEGV, "SIGSEGV", "signal", "rurere_test_crash_segv", false, false, "crash-worker"},
    {"CrashInsideTheHandler", RurereCrashMonitorTypeAll, rurere_test_crash_segv, SIGSEGV, SIGSEGV,
     "SIGSEGV", "signal", "rurere_test_crash_segv", true},
};

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReportTest, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
