// The stack walker through frames built without frame pointers, on the
// calling thread and from a signal's context, and the symbol lookup against
// the C library's dynamic symbol table (nm -D with sizes).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cfi_unwinder.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "tests/telemetry/rurere_crash/run_program.h"
#include "tests/telemetry/rurere_crash/unwind_probes.h"

namespace {

// Runs two kinds of check: stack walks taken inside a known call chain, and address lookups in the
// loaded C library. For the walks, a test calls rurere_unwind_nofp_outer with an exported
// callback, which walks the stack itself or raises a signal whose handler does. The callbacks get
// a null argument, so results come back through file-level variables that each test resets before
// the chain runs. The lookup test compares dyld_dladdr with what nm prints for the same library.
// The fixture starts the image cache before each test.
class UnwinderTest : public testing::Test {
 protected:
  void SetUp() override { binary_image_cache_start(); }
};

std::vector<std::string> namesOf(RurereCrashStackCursor* cursor) {
  std::vector<std::string> names;
  // The entry is filled by advancing, so the cursor moves before the first symbolicate. A frame
  // without a name becomes "?" rather than being dropped, so a gap in the chain stays visible.
  while (cursor->advanceCursor(cursor)) {
    cursor->symbolicate(cursor);
    names.push_back(cursor->stackEntry.symbolName != nullptr ? cursor->stackEntry.symbolName : "?");
  }
  return names;
}

bool holdsInOrder(const std::vector<std::string>& names, const std::vector<std::string>& chain) {
  // std::search wants the chain as one unbroken run: leaf, "?", middle, outer does not match leaf,
  // middle, outer. Extra frames before or after the run are allowed.
  return std::search(names.begin(), names.end(), chain.begin(), chain.end()) != names.end();
}

// Innermost function first, the order in which a walk meets them.
const std::vector<std::string> kNoFramePointerChain = {
    "rurere_unwind_nofp_leaf", "rurere_unwind_nofp_middle", "rurere_unwind_nofp_outer"};

std::vector<std::string> capturedNames;

}  // namespace

// Exported, so that the dynamic symbol table names them.
extern "C" __attribute__((noinline, visibility("default"))) int rurere_unwinder_test_capture(
    void*) {
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  capturedNames = namesOf(&cursor);
  // Returning a constant after the work keeps the calls above from being tail calls, so this
  // function's frame is still on the stack during the walk.
  return 0;
}

extern "C" __attribute__((noinline, visibility("default"))) int rurere_unwinder_test_raise(void*) {
  ::raise(SIGUSR2);
  return 0;
}

namespace {

TEST_F(UnwinderTest, TheCallingThreadsWalkLeadsThroughFramesWithoutFramePointers) {
  capturedNames.clear();
  rurere_unwind_nofp_outer(RURERE_UNWIND_PROBE_CALLBACK, rurere_unwinder_test_capture, nullptr);
  ASSERT_FALSE(capturedNames.empty());
  EXPECT_EQ(capturedNames[0], "rurere_unwinder_test_capture")
      << "the first entry is the caller of the capture";
  EXPECT_TRUE(holdsInOrder(capturedNames, kNoFramePointerChain))
      << testing::PrintToString(capturedNames);
}

// A signal raised inside the chain: the walk starts from the signal's
// context, as the crash handler's does. The handler only keeps the names'
// addresses (they point into the images' string tables); nothing in it
// allocates.
constexpr int kMaxSignalFrames = 100;
const char* signalFrameNames[kMaxSignalFrames];
int signalFrameCount = 0;

void onSignal(int, siginfo_t*, void* userContext) {
  RurereCrashMachineContext context{};
  rurerecrashmc_fill_context_from_signal(userContext, &context);
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_machine_context(&cursor, kMaxSignalFrames, &context);
  signalFrameCount = 0;
  // The count is tested before the cursor advances, so a deep stack never writes past the array.
  while (signalFrameCount < kMaxSignalFrames && cursor.advanceCursor(&cursor)) {
    cursor.symbolicate(&cursor);
    // May store null; the test turns that into "?" later, outside the handler, where allocating
    // strings is fine.
    signalFrameNames[signalFrameCount++] = cursor.stackEntry.symbolName;
  }
}

TEST_F(UnwinderTest, TheWalkFromASignalContextLeadsThroughTheCLibraryAndTheChain) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, &previous);
  signalFrameCount = 0;
  // raise returns only after the handler has run on this thread, so the names and the count are
  // complete when the chain returns.
  rurere_unwind_nofp_outer(RURERE_UNWIND_PROBE_CALLBACK, rurere_unwinder_test_raise, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
  std::vector<std::string> signalNames;
  for (int index = 0; index < signalFrameCount; ++index) {
    signalNames.emplace_back(signalFrameNames[index] != nullptr ? signalFrameNames[index] : "?");
  }
  // The signal interrupted raise in the C library (no frame pointers), which
  // rurere_unwinder_test_raise called from the chain.
  std::vector<std::string> expected = {"rurere_unwinder_test_raise"};
  // Gives raise, leaf, middle, outer in that order. Frames above rurere_unwinder_test_raise, such
  // as those in the C library, are not compared.
  expected.insert(expected.end(), kNoFramePointerChain.begin(), kNoFramePointerChain.end());
  EXPECT_TRUE(holdsInOrder(signalNames, expected)) << testing::PrintToString(signalNames);
}

TEST_F(UnwinderTest, AWalkEndsAtTheStacksBase) {
  RurereCrashUnwindCursor cursor;
  cfi_unwind_init_here(&cursor);
  // The cap of 1000 turns a walk that never ends into a failed expectation instead of a hang.
  int steps = 0;
  while (steps < 1000 && cfi_unwind_step(&cursor)) ++steps;
  EXPECT_GT(steps, 2);
  EXPECT_LT(steps, 1000) << "the walk ends where the thread's first function has no caller";
}

struct DynamicSymbol {
  std::uint64_t value;
  std::uint64_t size;
  std::string name;
};

std::vector<DynamicSymbol> functionsOf(const std::string& path) {
  std::vector<DynamicSymbol> symbols;
  std::istringstream lines(runProgram({"nm", "-D", "--defined-only", "-S", path}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, size, type, name;
    // A symbol without a size has only three columns, so reading the name fails and the line is
    // skipped.
    if (!(fields >> value >> size >> type >> name)) continue;
    if (type != "T" && type != "t" && type != "W" && type != "i") continue;
    // Both numbers are hexadecimal. The version suffix is cut at the first '@', so
    // "memcpy@@GLIBC_2.14" becomes "memcpy"; a name without '@' is kept whole.
    symbols.push_back({std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16),
                       name.substr(0, name.find('@'))});
  }
  return symbols;
}

TEST_F(UnwinderTest, CLibraryAddressesGetOnlyTheNamesOfSymbolsThatContainThem) {
  Dl_info loader{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&::getpid), &loader), 0);
  const std::string libc = loader.dli_fname;
  const auto base = reinterpret_cast<std::uintptr_t>(loader.dli_fbase);
  const std::vector<DynamicSymbol> symbols = functionsOf(libc);
  // Guards against nm giving nothing: low and high would keep their starting values and the loop
  // below would not run at all.
  ASSERT_GT(symbols.size(), 100u);
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const auto& symbol : symbols) {
    low = std::min(low, symbol.value);
    high = std::max(high, symbol.value + symbol.size);
  }
  int named = 0;
  int unnamed = 0;
  // Addresses spread over the whole text, inside symbols and between them.
  for (std::uint64_t linkTime = low; linkTime < high; linkTime += (high - low) / 4001) {
    RurereCrashDladdrInfo info{};
    // The lookup has to succeed even between symbols; there only the name is null.
    ASSERT_TRUE(dyld_dladdr(base + linkTime, &info));
    std::vector<std::string> containing;
    for (const auto& symbol : symbols) {
      // The end is exclusive: value 0x1000 with size 0x20 covers 0x1000 to 0x101f. Aliases share a
      // range, so several names can contain one address.
      if (linkTime >= symbol.value && linkTime < symbol.value + symbol.size) {
        containing.push_back(symbol.name);
      }
    }
    if (info.symbolName == nullptr) {
      ++unnamed;
      // containing[0] is evaluated only when the expectation fails, and then the list is not
      // empty.
      EXPECT_TRUE(containing.empty()) << std::hex << linkTime << " lies in " << containing[0];
      continue;
    }
    ++named;
    // Any alias is accepted, since the lookup may pick a different one than nm lists first.
    EXPECT_NE(std::find(containing.begin(), containing.end(), info.symbolName), containing.end())
        << info.symbolName << " does not contain " << std::hex << linkTime;
  }
  // Both minimums keep the loop from passing when every lookup takes the same branch.
  EXPECT_GT(named, 100);
  EXPECT_GT(unnamed, 10) << "the library's static functions have no dynamic symbol";
}

}  // namespace
