// Machine contexts, register access, stack cursors and symbolication. The
// signal-context cases fault in a child process (a death test) whose handler
// prints what it found; the rest runs in the test process.
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/release_and_join.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

// Exported (the executable exports its symbols) so that the image cache's
// dynamic symbols name them.
extern "C" {
// The bottom of a three-deep call chain whose volatile store faults when the target page allows no
// access. All three functions are noinline and do something after their last call or store, so
// their frames stay on the stack and the handler can name them in the order level3, level2,
// level1.
__attribute__((visibility("default"), noinline)) void rurere_crash_test_fault_level3(
    volatile int* target) {
  *target = 1;
  asm volatile("" ::: "memory");
}
__attribute__((visibility("default"), noinline)) void rurere_crash_test_fault_level2(
    volatile int* target) {
  rurere_crash_test_fault_level3(target);
  // The barrier after the call keeps it from becoming a tail call. With a plain jump this
  // function's frame would be gone by the time of the fault, and level2 would be missing from the
  // expected frames.
  asm volatile("" ::: "memory");
}
__attribute__((visibility("default"), noinline)) void rurere_crash_test_fault_level1(
    volatile int* target) {
  rurere_crash_test_fault_level2(target);
  asm volatile("" ::: "memory");
}
// Recurses until the stack runs out (the limit is never reached).
__attribute__((visibility("default"), noinline)) int rurere_crash_test_recurse(int depth,
                                                                               int limit) {
  // The array makes a frame take at least 64 bytes, so a 256 KB stack holds fewer than 4096
  // levels. Reading padding again after the recursive call also keeps the compiler from turning
  // the recursion into a loop that never uses up the stack.
  volatile char padding[64];
  padding[0] = static_cast<char>(depth);
  if (depth == limit) return padding[0];
  const int result = rurere_crash_test_recurse(depth + 1, limit) + padding[0];
  asm volatile("" ::: "memory");
  return result;
}
// Filled by rurere_crash_test_self_level2 and read by SelfThreadCursorSeesItsCallers after that
// call has returned. The length is what backtrace reports, so it never exceeds the 16 entries.
void* rurere_crash_test_libc_backtrace[16];
int rurere_crash_test_libc_backtrace_length = 0;
__attribute__((visibility("default"), noinline)) int rurere_crash_test_self_level2(
    RurereCrashStackCursor* cursor) {
  // The test walks this cursor after both self_level functions have returned, so it depends on
  // what is captured here and not on live frames. With 0 as the second argument the first entry is
  // expected to be this function itself.
  stack_cursor_init_self_thread(cursor, 0);
  // The C library's unwinder from the same function, for comparison.
  rurere_crash_test_libc_backtrace_length = ::backtrace(rurere_crash_test_libc_backtrace, 16);
  asm volatile("" ::: "memory");
  return 2;
}
__attribute__((visibility("default"), noinline)) int rurere_crash_test_self_level1(
    RurereCrashStackCursor* cursor) {
  // Adding 1 to the result leaves work to do after the call, so this frame is still present when
  // level2 captures the stack and is found as the second name.
  const int result = rurere_crash_test_self_level2(cursor) + 1;
  asm volatile("" ::: "memory");
  return result;
}
}

namespace {

// The handler needs a stack of its own: after an overflow the thread's normal stack has no room
// left for a signal frame or for reportFault's locals. One buffer is enough because a single
// thread in each child calls installHandler.
char stackTestAlternateStack[128 * 1024];
// Set before the fault and compared with the reported fault address in the handler. The overflow
// case leaves it null, and its expected pattern does not look at the fault flag.
volatile void* faultPage = nullptr;

// Uses write because it may be called in a signal handler, where stdio is not allowed, and
// standard error because that is the stream EXPECT_EXIT matches against.
void writeText(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Prints "frames: <symbol> <symbol> ..." and the context's flags, then ends
// the child with status 0.
void reportFault(int, siginfo_t*, void* userContext) {
  RurereCrashMachineContext context;
  rurerecrashmc_fill_context_from_signal(userContext, &context);
  char line[512];
  // The thread count and the index are reduced to 0 or 1, so the line reads the same however many
  // threads the child happens to have.
  rurerecrash_format(
      line, sizeof line, "crashed=%d signal=%d overflow=%d threads=%d self=%d fault=%d\n",
      is_crashed_context(&context), context.isSignalContext, context.isStackOverflow,
      rurerecrashmc_thread_count(&context) > 0,
      rurerecrashmc_index_of_thread(&context, current_mach_thread()) >= 0,
      rurerecrashcpu_faultAddress(&context) == reinterpret_cast<std::uintptr_t>(faultPage));
  writeText(line);
  RurereCrashStackCursor cursor;
  // At most 8 entries are walked. That covers the three frames one test expects and cuts off the
  // very long chain of the overflow case.
  stack_cursor_init_with_machine_context(&cursor, 8, &context);
  writeText("frames:");
  while (cursor.advanceCursor(&cursor)) {
    writeText(" ");
    writeText(cursor.symbolicate(&cursor) && cursor.stackEntry.symbolName != nullptr
                  ? cursor.stackEntry.symbolName
                  : "?");
  }
  // The child must end here and not return from the handler: returning would run the faulting
  // instruction again and raise the same signal. Status 0 tells the test that the handler got this
  // far.
  writeText("\n");
  ::_exit(0);
}

// sigaltstack applies to the calling thread alone, while the signal actions hold for the whole
// process. This must therefore run on the thread that is going to fault.
void installHandler() {
  stack_t stack{};
  stack.ss_sp = stackTestAlternateStack;
  stack.ss_size = sizeof stackTestAlternateStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = reportFault;
  // SA_SIGINFO passes the user context that reportFault builds its machine context from, and
  // SA_ONSTACK makes the handler run on the alternate stack registered above.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
}

void faultThroughThreeLevels() {
  binary_image_cache_start();
  installHandler();
  // A page without any access rights makes the store fault at exactly its first byte, so the fault
  // address must equal faultPage.
  faultPage = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  rurere_crash_test_fault_level1(static_cast<volatile int*>(const_cast<void*>(faultPage)));
  // Reached when the store did not fault. Status 3 then fails the test, which waits for status 0.
  std::_Exit(3);
}

void overflowTheStack() {
  binary_image_cache_start();
  // A small stack of its own, so that the overflow comes quickly.
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ::pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        // Called inside the new thread because the alternate stack must belong to the thread that
        // overflows; the main thread just waits in pthread_join.
        installHandler();
        // Depth counts up from 0, so it cannot meet the limit of -1 before the stack is used up.
        rurere_crash_test_recurse(0, -1);
        return nullptr;
      },
      nullptr);
  ::pthread_join(thread, nullptr);
  std::_Exit(3);
}

// Prepares the environment that the death-test children inherit. AddressSanitizer must leave
// SIGSEGV and SIGBUS to the test's own handler, and locals must stay on the real stack, or the
// recursion would not use it up as intended.
class SanitizerOptionsForChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ASAN_OPTIONS")) saved_ = old;
    ::setenv("ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0:detect_stack_use_after_"
             "return=0",
             1);
    // The threadsafe style runs the test binary afresh for the child, so the sanitizer reads the
    // options set above when that process starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { ::setenv("ASAN_OPTIONS", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

using MachineContextSignalTest = SanitizerOptionsForChildren;

TEST_F(MachineContextSignalTest, WalksTheFaultingStackFromTheSignalContext) {
  EXPECT_EXIT(faultThroughThreeLevels(), ::testing::ExitedWithCode(0),
              "crashed=1 signal=1 overflow=0 threads=1 self=1 fault=1\n"
              "frames: rurere_crash_test_fault_level3 rurere_crash_test_fault_level2 "
              "rurere_crash_test_fault_level1");
}

// The pattern skips the flags after overflow and asks for two recursion frames, which is enough to
// show that the walk got past the interrupted function.
TEST_F(MachineContextSignalTest, ADeepStackAtTheFaultCountsAsOverflow) {
  EXPECT_EXIT(overflowTheStack(), ::testing::ExitedWithCode(0),
              "overflow=1[^\n]*\nframes: rurere_crash_test_recurse rurere_crash_test_recurse");
}

TEST(MachineContextTest, ContextsWithoutASignalHaveNoCPUState) {
  RurereCrashMachineContext context;
  EXPECT_EQ(rurerecrashmc_context_size(), static_cast<int>(sizeof context));
  ASSERT_TRUE(rurerecrashmc_fill_context_for_thread(current_mach_thread(), &context, false));
  EXPECT_TRUE(context.isCurrentThread);
  EXPECT_FALSE(can_have_cpu_state(&context));
  EXPECT_FALSE(has_valid_exception_registers(&context));
  EXPECT_EQ(rurerecrashmc_thread_count(&context), 0) << "the thread list is for crashed contexts";
  // An id other than the caller's, filled as a crashed context: now CPU state and exception
  // registers count as available, and the thread list is filled, so the calling thread can be
  // found in it.
  ASSERT_TRUE(rurerecrashmc_fill_context_for_thread(current_mach_thread() + 1, &context, true));
  EXPECT_TRUE(can_have_cpu_state(&context));
  EXPECT_TRUE(has_valid_exception_registers(&context));
  EXPECT_GE(rurerecrashmc_index_of_thread(&context, current_mach_thread()), 0);
  // An unknown thread gives index -1, and an index below zero or equal to the count gives thread
  // 0, so callers can tell both from a real entry.
  EXPECT_EQ(rurerecrashmc_index_of_thread(&context, -7), -1);
  EXPECT_EQ(rurerecrashmc_thread_at_index(&context, -1), 0);
  EXPECT_EQ(rurerecrashmc_thread_at_index(&context, rurerecrashmc_thread_count(&context)), 0);
}

TEST(MachineContextTest, KeepsAHundredThreadsAndLogsTheRest) {
  TempDir dir;
  const std::string logPath = dir.path() + "/log";
  int logFD = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(logFD, 0);
  crash_log_set_fd(logFD);

  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  std::vector<std::thread> threads;
  // The threads wait on these locals: they are released and joined on every
  // way out of the test (a failed assertion, a thread that cannot start), and
  // the log goes back before its file does.
  const auto finish = [&] {
    pexamo::test::releaseAndJoin(mutex, changed, release, threads);
    crash_log_set_fd(-1);
    // finish runs once by hand and again when the scope ends; setting logFD to -1 keeps the second
    // run from closing a descriptor number that may have been reused.
    if (logFD >= 0) ::close(logFD);
    logFD = -1;
  };
  // Declared after the mutex, the threads and the directory, so it is destroyed before them. A
  // std::thread destroyed while still joinable would terminate the process.
  const pexamo::test::AtScopeExit finished(finish);
  for (int i = 0; i < 150; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 150; }));
  }
  RurereCrashMachineContext context;
  const bool filled = rurerecrashmc_fill_thread_list(&context);
  // The list has to be taken while the 150 threads still wait, so they are released only
  // afterwards. This also closes the log before it is read back below.
  finish();

  ASSERT_TRUE(filled);
  EXPECT_EQ(rurerecrashmc_thread_count(&context), 100);
  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("is higher than maximum of 100"), std::string::npos) << text.str();
}

TEST(MachineContextTest, RegisterNamesAndValues) {
  RurereCrashMachineContext context{};
  // Register i holds 100 + i, so a value shows which index an accessor read: on x86_64 the
  // instruction address 116 comes from register 16 and the stack pointer 107 from register 7.
  for (int i = 0; i < rurerecrashcpu_numRegisters(); ++i)
    context.machineContext.registers[i] = 100 + i;
#if defined(__x86_64__)
  EXPECT_EQ(rurerecrashcpu_numRegisters(), 21);
  EXPECT_STREQ(rurerecrashcpu_registerName(16), "rip");
  EXPECT_EQ(rurerecrashcpu_instructionAddress(&context), 116u);
  EXPECT_EQ(rurerecrashcpu_framePointer(&context), 106u);
  EXPECT_EQ(rurerecrashcpu_stackPointer(&context), 107u);
  EXPECT_EQ(rurerecrashcpu_linkRegister(&context), 0u);
  EXPECT_STREQ(rurerecrashcpu_exceptionRegisterName(2), "faultvaddr");
  EXPECT_STREQ(rurerecrashcpu_currentArch(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(rurerecrashcpu_numRegisters(), 34);
  EXPECT_STREQ(rurerecrashcpu_registerName(29), "fp");
  EXPECT_EQ(rurerecrashcpu_instructionAddress(&context), 132u);
  EXPECT_EQ(rurerecrashcpu_linkRegister(&context), 130u);
  EXPECT_STREQ(rurerecrashcpu_exceptionRegisterName(2), "far");
#endif
  EXPECT_EQ(rurerecrashcpu_registerValue(&context, 3), 103u);
  EXPECT_EQ(rurerecrashcpu_registerName(rurerecrashcpu_numRegisters()), nullptr);
  // Index 34 lies past the end on both architectures, which have 21 and 34 registers; out-of-range
  // values read as 0 and names as null.
  EXPECT_EQ(rurerecrashcpu_registerValue(&context, 34), 0u);
  EXPECT_EQ(rurerecrashcpu_registerValue(&context, -1), 0u);
  EXPECT_EQ(rurerecrashcpu_exceptionRegisterName(3), nullptr);
  EXPECT_EQ(rurerecrashcpu_exceptionRegisterValue(&context, 3), 0u);
  EXPECT_EQ(rurerecrashcpu_stackGrowDirection(), -1);
  EXPECT_EQ(normalise_instruction_pointer(0x00007F0012345678ULL), 0x00007F0012345678ULL);
}

// Uses the cursor up: it must be reset or initialised again before another walk gives entries.
std::vector<std::uint64_t> walk(RurereCrashStackCursor& cursor) {
  std::vector<std::uint64_t> addresses;
  while (cursor.advanceCursor(&cursor)) addresses.push_back(cursor.stackEntry.address);
  return addresses;
}

TEST(StackCursorTest, BacktraceCursorStopsAtZeroOrOne) {
  const std::uintptr_t addresses[] = {0x10, 0x20, 0x30, 1, 0x50};
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_backtrace(&cursor, addresses, 5, 0);
  EXPECT_EQ(walk(cursor), (std::vector<std::uint64_t>{0x10, 0x20, 0x30}));
  cursor.resetCursor(&cursor);
  EXPECT_EQ(cursor.state.currentDepth, 0);
  EXPECT_EQ(walk(cursor).size(), 3u);
  // Three addresses with one skipped leave 0x20 and 0x30. Skipping 5 of 2, as below, must give an
  // empty walk and not read past the array.
  stack_cursor_init_with_backtrace(&cursor, addresses, 3, 1);
  EXPECT_EQ(walk(cursor), (std::vector<std::uint64_t>{0x20, 0x30}));
  stack_cursor_init_with_backtrace(&cursor, addresses, 2, 5);
  EXPECT_EQ(walk(cursor), std::vector<std::uint64_t>{});
  stack_cursor_init(&cursor, nullptr, nullptr);
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
}

TEST(StackCursorTest, MachineContextCursorFollowsFramePointers) {
  // Three frames {previous, return address}, the last one ending the chain.
  std::uintptr_t frames[6];
  frames[0] = reinterpret_cast<std::uintptr_t>(&frames[2]);
  frames[1] = 0xA1;
  frames[2] = reinterpret_cast<std::uintptr_t>(&frames[4]);
  frames[3] = 0xA2;
  // A previous pointer of 0 ends the chain before this frame's own return address is reported, so
  // 0xA3 appears in neither expected list.
  frames[4] = 0;
  frames[5] = 0xA3;
  RurereCrashMachineContext context{};
#if defined(__x86_64__)
  context.machineContext.registers[16] = 0x1234;
  context.machineContext.registers[6] = reinterpret_cast<std::uintptr_t>(frames);
  const std::vector<std::uint64_t> expected = {0x1234, 0xA1, 0xA2};
#else
  context.machineContext.registers[32] = 0x1234;
  context.machineContext.registers[30] = 0x5678;
  context.machineContext.registers[29] = reinterpret_cast<std::uintptr_t>(frames);
  // Here the link register's value is expected between the instruction address and the return
  // addresses found through the frame pointers.
  const std::vector<std::uint64_t> expected = {0x1234, 0x5678, 0xA1, 0xA2};
#endif
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_machine_context(&cursor, 100, &context);
  EXPECT_EQ(walk(cursor), expected);
  EXPECT_FALSE(cursor.state.hasGivenUp);

  stack_cursor_init_with_machine_context(&cursor, 2, &context);
  // The limit of 2 cuts off a longer chain, which sets hasGivenUp; a chain that ends by itself, as
  // above, leaves it false.
  EXPECT_EQ(walk(cursor).size(), 2u);
  EXPECT_TRUE(cursor.state.hasGivenUp);

  // A frame pointer into unmapped memory ends the walk quietly.
  void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  frames[0] = reinterpret_cast<std::uintptr_t>(hole);
  stack_cursor_init_with_machine_context(&cursor, 100, &context);
  // The first frame can still be read, so 0xA1 is reported, but the next one lies in the
  // inaccessible page. On x86_64 that leaves 0x1234 and 0xA1, one fewer than the three expected
  // before.
  EXPECT_EQ(walk(cursor).size(), expected.size() - 1);
  ::munmap(hole, 4096);

  RurereCrashMachineContext empty{};
  stack_cursor_init_with_machine_context(&cursor, 100, &empty);
  EXPECT_FALSE(cursor.advanceCursor(&cursor)) << "no instruction address, no stack";
}

class SymbolicationTest : public ::testing::Test {
 protected:
  void SetUp() override { binary_image_cache_start(); }
  void TearDown() override { binary_image_cache_stop(); }
};

TEST_F(SymbolicationTest, SelfThreadCursorSeesItsCallers) {
  RurereCrashStackCursor cursor;
  rurere_crash_test_self_level1(&cursor);
  std::vector<std::string> names;
  std::vector<std::uint64_t> addresses;
  while (cursor.advanceCursor(&cursor) && names.size() < 4) {
    ASSERT_TRUE(cursor.symbolicate(&cursor));
    names.emplace_back(cursor.stackEntry.symbolName == nullptr ? "?"
                                                               : cursor.stackEntry.symbolName);
    addresses.push_back(cursor.stackEntry.address);
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "rurere_crash_test_self_level2");
  EXPECT_EQ(names[1], "rurere_crash_test_self_level1");
  // Past the capturing function the frame-pointer walk and the unwinder
  // agree on every return address (the unwinder's list starts with frames
  // of its own, which are skipped).
  std::vector<std::uint64_t> unwound;
  for (int i = 0; i < rurere_crash_test_libc_backtrace_length; ++i) {
    unwound.push_back(reinterpret_cast<std::uintptr_t>(rurere_crash_test_libc_backtrace[i]));
  }
  // The search starts from the second address because the first lies inside the capturing
  // function, where the two captures were taken at different instructions.
  const auto start = std::find(unwound.begin(), unwound.end(), addresses[1]);
  ASSERT_NE(start, unwound.end())
      << "the caller's return address is missing from the unwinder's list";
  // Compares as many entries as both lists have: with four collected addresses that is at most
  // three, and fewer if the unwinder's list ends earlier.
  const std::vector<std::uint64_t> tail(
      start, start + std::min<std::ptrdiff_t>(unwound.end() - start,
                                              static_cast<std::ptrdiff_t>(addresses.size() - 1)));
  EXPECT_EQ(tail, std::vector<std::uint64_t>(
                      addresses.begin() + 1,
                      addresses.begin() + 1 + static_cast<std::ptrdiff_t>(tail.size())));
  // Without this minimum a single matching address, the one just searched for, would be enough to
  // pass.
  EXPECT_GE(tail.size(), 2u);
}

TEST_F(SymbolicationTest, ReturnAddressesAreLookedUpInsideTheirCall) {
  const auto function = reinterpret_cast<std::uintptr_t>(&rurere_crash_test_fault_level2);
  RurereCrashStackCursor cursor;
  stack_cursor_init(&cursor, nullptr, nullptr);

  // The interrupted instruction itself: its own function.
  cursor.stackEntry.address = function;
  cursor.stackEntry.isInstructionAddress = true;
  ASSERT_TRUE(symbolicate_async_safe(&cursor));
  EXPECT_STREQ(cursor.stackEntry.symbolName, "rurere_crash_test_fault_level2");
  EXPECT_EQ(cursor.stackEntry.symbolAddress, function);
  EXPECT_NE(cursor.stackEntry.imageName, nullptr);
  ASSERT_TRUE(symbolicate_with_dladdr(&cursor));
  EXPECT_STREQ(cursor.stackEntry.symbolName, "rurere_crash_test_fault_level2");

  // As a return address it points after a call that ended the function
  // before: the lookup happens one byte earlier.
  cursor.stackEntry.isInstructionAddress = false;
  ASSERT_TRUE(symbolicate_async_safe(&cursor));
  EXPECT_LT(cursor.stackEntry.symbolAddress, function);

  cursor.stackEntry.address = RURERECRASH_ASYNC_MARKER_ADDRESS;
  ASSERT_TRUE(symbolicate_async_safe(&cursor));
  EXPECT_STREQ(cursor.stackEntry.symbolName, "__rurerecrash__async_marker__");
  EXPECT_STREQ(cursor.stackEntry.imageName, "");

  void* anonymous = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An anonymous mapping belongs to no loaded image, so both lookups must fail. Starting 16 bytes
  // in keeps the address inside the page even after the one-byte step back for return addresses.
  cursor.stackEntry.address = reinterpret_cast<std::uintptr_t>(anonymous) + 16;
  EXPECT_FALSE(symbolicate_async_safe(&cursor));
  // The entry still held the marker's names from the lookup before, so a failed lookup has to
  // clear them and not leave stale ones behind.
  EXPECT_EQ(cursor.stackEntry.symbolName, nullptr);
  EXPECT_EQ(cursor.stackEntry.imageName, nullptr);
  EXPECT_FALSE(symbolicate_with_dladdr(&cursor));
  ::munmap(anonymous, 4096);
}

}  // namespace
