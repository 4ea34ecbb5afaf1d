// The tools used as the fatal path uses them: a child process faults, and its
// signal handler (on an alternate stack) writes a JSON report with the
// buffered writer, the encoder, an embedded file, the safe memory reads and
// the identifiers, then lets the default action end the process. The parent
// checks the signal the child died of and reads the report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "telemetry/rurere_crash/recording/tools/date_text.h"
#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

// Set before the fault; read only by the handler.
char reportPath[512];
char statePath[512];
char alternateStack[64 * 1024];

int writeToReport(const char* data, int length, void* userData) {
  auto* writer = static_cast<RurereCrashBufferedWriter*>(userData);
  return rurerecrashfu_writeBufferedWriter(writer, data, length)
             ? 0
             : RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
}

void onFault(int signal, siginfo_t* info, void*) {
  char buffer[256];
  RurereCrashBufferedWriter writer;
  if (rurerecrashfu_openBufferedWriter(&writer, reportPath, buffer, sizeof buffer)) {
    RurereCrashJSONEncodeContext json;
    json_begin_encode(&json, true, writeToReport, &writer);
    json_begin_object(&json, nullptr);
    char id[37];
    crash_event_id(id);
    json_add_string(&json, "id", id, -1);
    char date[21];
    utc_date_string(::time(nullptr), date);
    json_add_string(&json, "timestamp", date, -1);
    json_add_integer(&json, "signal", signal);
    json_add_unsigned_integer(&json, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
    char probe[8];
    json_add_boolean(&json, "address_readable",
                     mem_copy_safely(info->si_addr, probe, sizeof probe));
    char name[32];
    json_add_string(&json, "thread",
                    mach_thread_name(current_mach_thread(), name, sizeof name) ? name : nullptr,
                    -1);
    json_add_json_from_file(&json, "state", statePath, true);
    json_end_encode(&json);
    rurerecrashfu_closeBufferedWriter(&writer);
  }
  // The default action ends the process when the faulting access repeats.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
}

[[noreturn]] void faultInChild() {
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
  ::pthread_setname_np(::pthread_self(), "doomed-main");
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  std::_Exit(0);  // not reached
}

TEST(FatalPathTest, AFaultingChildWritesAReportFromItsSignalHandler) {
  // The death test re-runs this body in a fresh process up to EXPECT_EXIT;
  // that child must use the parent's directory, not make one of its own.
  std::optional<TempDir> ownDirectory;
  std::string directory;
  if (const char* inherited = std::getenv("RURERE_FATAL_PATH_TEST_DIR")) {
    directory = inherited;
  } else {
    directory = ownDirectory.emplace().path();
  }
  ScopedTestEnvironment sharedDirectory("RURERE_FATAL_PATH_TEST_DIR", directory.c_str());
  std::snprintf(reportPath, sizeof reportPath, "%s/report.json", directory.c_str());
  std::snprintf(statePath, sizeof statePath, "%s/state.json", directory.c_str());
  std::ofstream(statePath) << R"({"version":1,"launchesSinceLastCrash":4,"names":["a","b"]})";

  // The sanitizers' own fault handling stays out of the child's way.
  ScopedTestEnvironment sanitizer("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(faultInChild(), ::testing::KilledBySignal(SIGSEGV), "");

  std::ifstream in(reportPath);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(nlohmann::json::accept(text.str())) << text.str();
  const auto report = nlohmann::json::parse(text.str());
  EXPECT_EQ(report["signal"], SIGSEGV);
  EXPECT_NE(report["address"], 0);
  EXPECT_EQ(report["address_readable"], false);
  EXPECT_EQ(report["thread"], "doomed-main");
  EXPECT_EQ(report["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(report["timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(report["state"],
            nlohmann::json::parse(R"({"version":1,"launchesSinceLastCrash":4,"names":["a","b"]})"));
}

}  // namespace
