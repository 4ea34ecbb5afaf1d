// Crashes whose stack leads through code built without frame pointers: a
// child process installs the recorder and dies in a probe chain two calls
// below a named function (abort, strlen on a bad pointer, an uncaught
// exception). The crashed thread's frames must hold the chain in order, as
// the debug information (addr2line) and the debugger (gdb) name it, and no
// frame of the C library may carry a name its symbol table does not give
// that address.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "tests/telemetry/rurere_crash/child_reports.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"
#include "tests/telemetry/rurere_crash/unwind_probes.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnwindDirectoryVariable = "RURERE_UNWIND_CRASH_TEST_DIR";
constexpr const char* kPlainCrashVariable = "RURERE_UNWIND_PLAIN_CRASH";

struct UnwindCase {
  const char* name;
  int action;
  bool withoutFramePointers;
  int deathSignal;
  const char* type;
};

const UnwindCase kCases[] = {
    {"AbortTwoDeep", RURERE_UNWIND_PROBE_ABORT, false, SIGABRT, "signal"},
    {"AbortTwoDeepWithoutFramePointers", RURERE_UNWIND_PROBE_ABORT, true, SIGABRT, "signal"},
    {"StrlenOnABadPointer", RURERE_UNWIND_PROBE_STRLEN, false, SIGSEGV, "signal"},
    {"StrlenOnABadPointerWithoutFramePointers", RURERE_UNWIND_PROBE_STRLEN, true, SIGSEGV,
     "signal"},
    {"UncaughtRuntimeError", RURERE_UNWIND_PROBE_THROW, false, SIGABRT, "cpp_exception"},
};

std::vector<std::string> chainNames(const UnwindCase& test) {
  const std::string prefix =
      test.withoutFramePointers ? "rurere_unwind_nofp_" : "rurere_unwind_probe_";
  return {prefix + "leaf", prefix + "middle", prefix + "outer"};
}

void callChain(const UnwindCase& test) {
  if (test.withoutFramePointers) {
    rurere_unwind_nofp_outer(test.action, nullptr, nullptr);
  } else {
    rurere_unwind_probe_outer(test.action, nullptr, nullptr);
  }
}

// A throw is made on a thread of its own, where no handler waits at all:
// the runtime then ends the process at the throw, with the thrower's frames
// still on the stack for the debugger to show (the death test's own
// handler, or a noexcept boundary, would unwind them first).
void runChain(const UnwindCase& test) {
  if (test.action != RURERE_UNWIND_PROBE_THROW) {
    callChain(test);
    return;
  }
  pthread_t thrower;
  ::pthread_create(
      &thrower, nullptr,
      [](void* argument) -> void* {
        ::pthread_setname_np(::pthread_self(), "unwind-thrower");
        callChain(*static_cast<const UnwindCase*>(argument));
        return nullptr;
      },
      const_cast<UnwindCase*>(&test));
  ::pthread_join(thrower, nullptr);
}

[[noreturn]] void crashWalkInChild(const UnwindCase& test, const std::string& directory) {
  ::pthread_setname_np(::pthread_self(), "unwind-main");
  rurerecrash_set_monitoring(RurereCrashMonitorTypeAll);
  rurerecrash_install_at_path("unwindtest", directory.c_str());
  runChain(test);
  std::_Exit(0);
}

struct Image {
  std::string path;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t slide;
};

std::vector<Image> imagesOf(const json& report) {
  std::vector<Image> images;
  for (const auto& image : report["binary_images"]) {
    const std::uint64_t start = image["image_addr"];
    const std::uint64_t vmAddress = image["image_vmaddr"];
    images.push_back({image["name"], start, start + image["image_size"].get<std::uint64_t>(),
                      start - vmAddress});
  }
  return images;
}

const Image* imageHolding(const std::vector<Image>& images, std::uint64_t address) {
  for (const auto& image : images) {
    if (address >= image.start && address < image.end) return &image;
  }
  return nullptr;
}

std::string hexAddress(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

struct Frame {
  std::uint64_t lookup;  // the address inside the instruction the frame stands for
  const Image* image;
  std::string reportedName;  // empty when the report names none
};

struct ElfDynamicSymbol {
  std::uint64_t value;
  std::uint64_t size;
  std::string name;
};

// nm -D with sizes: "value size type name[@version]".
std::vector<ElfDynamicSymbol> dynamicSymbols(const std::string& path) {
  std::vector<ElfDynamicSymbol> symbols;
  std::istringstream lines(runProgram({"nm", "-D", "--defined-only", "-S", path}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, size, type, name;
    if (!(fields >> value >> size >> type >> name)) continue;
    name = name.substr(0, name.find('@'));
    symbols.push_back({std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16), name});
  }
  return symbols;
}

// The executable's frames named by its debug information, in stack order.
std::vector<std::string> executableNames(const std::vector<Frame>& frames,
                                         const std::string& executable) {
  std::vector<std::string> arguments = {"addr2line", "-f", "-e", executable};
  std::vector<const Frame*> inExecutable;
  for (const auto& frame : frames) {
    if (frame.image == nullptr || frame.image->path != executable) continue;
    inExecutable.push_back(&frame);
    arguments.push_back(hexAddress(frame.lookup - frame.image->slide));
  }
  std::vector<std::string> names;
  if (inExecutable.empty()) return names;
  std::istringstream lines(runProgram(arguments));
  std::string function;
  std::string location;
  for (const Frame* frame : inExecutable) {
    if (!std::getline(lines, function) || !std::getline(lines, location)) break;
    names.push_back(function);
    // A name the report gives an executable frame is the one the debug
    // information gives.
    if (!frame->reportedName.empty()) {
      EXPECT_EQ(frame->reportedName, function) << hexAddress(frame->lookup);
    }
  }
  return names;
}

// True when the names hold the chain as consecutive entries.
bool holdsChain(const std::vector<std::string>& names, const std::vector<std::string>& chain) {
  return std::search(names.begin(), names.end(), chain.begin(), chain.end()) != names.end();
}

// The probe functions among gdb's backtrace lines ("#3  0x... in name (...)"
// or "#3  name (...)"), innermost first.
std::vector<std::string> gdbChain(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind('#', 0) != 0) continue;
    const auto at = line.find("rurere_unwind_");
    if (at == std::string::npos) continue;
    const auto end = line.find_first_of(" (", at);
    names.push_back(line.substr(at, end - at));
  }
  return names;
}

class UnwindCrashTest : public testing::TestWithParam<UnwindCase> {};

TEST_P(UnwindCrashTest, TheCrashedThreadShowsTheChainThroughTheCLibrary) {
  const UnwindCase& test = GetParam();
  SharedCrashDirectory directory(kUnwindDirectoryVariable);
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  EXPECT_EXIT(crashWalkInChild(test, directory.path()), testing::KilledBySignal(test.deathSignal),
              "");

  const json report = onlyReport(directory.path());
  ASSERT_TRUE(report.is_object()) << "exactly one report that parses";
  EXPECT_EQ(report["crash"]["error"]["type"], test.type);
  const json* crashed = nullptr;
  for (const auto& thread : report["crash"]["threads"]) {
    if (thread["crashed"] == true) crashed = &thread;
  }
  ASSERT_NE(crashed, nullptr);
  const std::vector<Image> images = imagesOf(report);
  const std::string executable = fs::read_symlink("/proc/self/exe").string();

  // The first frame of a signal is the interrupted instruction; every other
  // address (and all of a thrower's stack) is a return address.
  std::vector<Frame> frames;
  const bool signalStack = std::string(test.type) == "signal";
  for (const auto& entry : (*crashed)["backtrace"]["contents"]) {
    const std::uint64_t address = entry["instruction_addr"];
    const std::uint64_t lookup = signalStack && frames.empty() ? address : address - 1;
    frames.push_back({lookup, imageHolding(images, lookup), entry.value("symbol_name", "")});
  }
  const std::vector<std::string> names = executableNames(frames, executable);
  EXPECT_TRUE(holdsChain(names, chainNames(test))) << testing::PrintToString(names);

  // C library frames carry the name of the dynamic symbol that contains
  // them, or none.
  for (const auto& frame : frames) {
    if (frame.image == nullptr || frame.reportedName.empty() ||
        frame.image->path.find("/libc.so") == std::string::npos) {
      continue;
    }
    static const std::vector<ElfDynamicSymbol> libc = dynamicSymbols(frame.image->path);
    const std::uint64_t linkTime = frame.lookup - frame.image->slide;
    const bool contained = std::any_of(libc.begin(), libc.end(), [&](const ElfDynamicSymbol& s) {
      return s.name == frame.reportedName && linkTime >= s.value && linkTime < s.value + s.size;
    });
    EXPECT_TRUE(contained) << frame.reportedName << " at " << hexAddress(linkTime);
  }
}

// The same chains as the debugger shows them for the same program: the test
// binary runs the chain without the recorder under gdb.
TEST_P(UnwindCrashTest, TheDebuggerShowsTheSameChain) {
  const UnwindCase& test = GetParam();
  // The debugger walks both builds alike; one of them is enough.
  if (test.withoutFramePointers) GTEST_SKIP() << "the chain built with frame pointers is compared";
  if (const char* plain = std::getenv(kPlainCrashVariable)) {
    if (std::string(plain) == test.name) runChain(test);
    GTEST_SKIP() << "runs under gdb only";
  }
  const std::string executable = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") +
                             testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string output =
      runProgram({"env", std::string(kPlainCrashVariable) + "=" + test.name,
                  "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0", "gdb", "-nx",
                  "-batch", "-ex", "run", "-ex", "bt", "--args", executable, filter});
  const std::vector<std::string> shown = gdbChain(output);
  ASSERT_FALSE(shown.empty()) << output;
  EXPECT_EQ(shown, chainNames(test)) << output;
}

INSTANTIATE_TEST_SUITE_P(Chains, UnwindCrashTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<UnwindCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
