// The monitor registry's rules and the monitors' name tables. The registry's
// state is sticky for a process and enabling monitors installs signal
// handlers, so every check that changes them runs in a child process (a
// death test that must exit with 0) or under gdb.
#include "telemetry/rurere_crash/recording/monitors/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/signal_info.h"
#include "telemetry/rurere_crash/recording/monitors/signal_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/run_program.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

// The expectations use the system headers' constants for the signals and, mostly, for their codes,
// so a table with another platform's numbering fails here.
TEST(SignalInfoTest, NamesSignalsAndCodesAsThisSystemNumbersThem) {
  struct Case {
    int signal;
    int code;
    const char* name;
    // Null means that the lookup must return null, which differs from the text "0" expected for
    // SIGTRAP with code 0.
    const char* codeName;
  };
  // Code 0 has three outcomes: SIGSEGV gives "SEGV_NOOP", SIGTRAP gives "0", and SIGABRT and
  // SIGTERM give null. An unknown code such as 99 leaves the signal's own name intact, while
  // SIGUSR1 has neither name.
  const Case cases[] = {
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"},
      {SIGSEGV, 0, "SIGSEGV", "SEGV_NOOP"},
      {SIGABRT, 0, "SIGABRT", nullptr},
      {SIGTRAP, 0, "SIGTRAP", "0"},
      {SIGTRAP, TRAP_BRKPT, "SIGTRAP", "TRAP_BRKPT"},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGFPE, FPE_FLTDIV, "SIGFPE", "FPE_FLTDIV"},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {SIGBUS, 99, "SIGBUS", nullptr},
      {SIGTERM, 0, "SIGTERM", nullptr},
      {SIGUSR1, 0, nullptr, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.signal << "/" << test.code);
    const char* name = signal_name(test.signal);
    const char* codeName = signal_code_name(test.signal, test.code);
    // Either side may be null, and a std::string must not be built from a null pointer. Both are
    // mapped to "(null)" first, so a missing name shows up as a readable mismatch instead of a
    // crash.
    EXPECT_EQ(name == nullptr ? std::string("(null)") : std::string(name),
              test.name == nullptr ? std::string("(null)") : std::string(test.name));
    EXPECT_EQ(codeName == nullptr ? std::string("(null)") : std::string(codeName),
              test.codeName == nullptr ? std::string("(null)") : std::string(test.codeName));
  }
  // The positions are part of the check as well as the count: SIGABRT comes first, and SIGTRAP at
  // index 7 is the last of the 8.
  EXPECT_EQ(fatal_signals_count(), 8);
  EXPECT_EQ(fatal_signals()[0], SIGABRT);
  EXPECT_EQ(fatal_signals()[7], SIGTRAP);
  // The request to quit is no crash.
  for (int index = 0; index < fatal_signals_count(); ++index) {
    EXPECT_NE(fatal_signals()[index], SIGTERM);
  }
}

TEST(ExceptionNamesTest, MapExceptionsCodesAndSignals) {
  EXPECT_STREQ(mach_exception_name(1), "EXC_BAD_ACCESS");
  EXPECT_STREQ(mach_exception_name(10), "EXC_CRASH");
  // The value just past a named one must give null: 11 after 10 here, and further down 51 after 50
  // and 262 after 261. This catches a lookup that reads beyond the end of its table.
  EXPECT_EQ(mach_exception_name(11), nullptr);
  EXPECT_STREQ(kernel_return_code_name(0), "KERN_SUCCESS");
  EXPECT_STREQ(kernel_return_code_name(1), "KERN_INVALID_ADDRESS");
  EXPECT_STREQ(kernel_return_code_name(49), "KERN_OPERATION_TIMED_OUT");
  EXPECT_STREQ(kernel_return_code_name(50), "KERN_CODESIGN_ERROR");
  EXPECT_STREQ(kernel_return_code_name(257), "EXC_ARM_DA_ALIGN");
  EXPECT_STREQ(kernel_return_code_name(261), "EXC_ARM_PAC_FAIL");
  EXPECT_EQ(kernel_return_code_name(51), nullptr);
  EXPECT_EQ(kernel_return_code_name(262), nullptr);

  struct Case {
    int type;
    std::int64_t code;
    int signal;
  };
  // For EXC_BAD_ACCESS and EXC_SOFTWARE the code decides the signal: an invalid address gives
  // SIGSEGV but a protection failure SIGBUS, and 0x10000 to 0x10003 select four different signals.
  // The answer 0 means that no signal fits, as for EXC_SOFTWARE with code 7 or the unknown type
  // 42.
  const Case toSignal[] = {
      {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, SIGSEGV},
      {EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE, SIGBUS},
      {EXC_BAD_INSTRUCTION, 0, SIGILL},
      {EXC_ARITHMETIC, 0, SIGFPE},
      {EXC_SOFTWARE, 0x10000, SIGSYS},
      {EXC_SOFTWARE, 0x10001, SIGPIPE},
      {EXC_SOFTWARE, 0x10002, SIGABRT},
      {EXC_SOFTWARE, 0x10003, SIGKILL},
      {EXC_SOFTWARE, 7, 0},
      {EXC_BREAKPOINT, 0, SIGTRAP},
      {42, 0, 0},
  };
  for (const Case& test : toSignal) {
    EXPECT_EQ(mach_signal_for_exception(test.type, test.code), test.signal)
        << test.type << "/" << test.code;
  }
  // The way back is no exact inverse. SIGABRT maps to EXC_CRASH, although the table above reaches
  // SIGABRT from EXC_SOFTWARE with 0x10002. A signal without an exception type, such as SIGUSR2,
  // gives 0.
  EXPECT_EQ(mach_exception_type_for_signal(SIGSEGV), EXC_BAD_ACCESS);
  EXPECT_EQ(mach_exception_type_for_signal(SIGABRT), EXC_CRASH);
  EXPECT_EQ(mach_exception_type_for_signal(SIGUSR2), 0);
}

TEST(SystemMonitorTest, DescribesThisProcessAndItsExecutable) {
  // The image cache runs from before the monitor is first asked until after the last check, so
  // both events are filled while it is active.
  binary_image_cache_start();
  const RurereCrashMonitorAPI* api = rurerecrashcm_system_getAPI();
  RurereCrash_MonitorContext disabled{};
  // The context is zeroed first, so a systemName that is still null shows that the disabled
  // monitor wrote nothing there.
  api->addContextualInfoToEvent(&disabled);
  EXPECT_EQ(disabled.System.systemName, nullptr);  // nothing while disabled

  api->setEnabled(true);
  RurereCrash_MonitorContext event{};
  api->addContextualInfoToEvent(&event);
  // The monitor is switched off before the fields are read. The strings that the event points to
  // must therefore stay readable after disabling.
  api->setEnabled(false);
  const auto& system = event.System;
  EXPECT_STREQ(system.systemName, "Linux");
  EXPECT_STREQ(system.cpuArchitecture, "x86_64");
  EXPECT_EQ(system.model, nullptr);
  EXPECT_EQ(system.processID, ::getpid());
  EXPECT_EQ(system.parentProcessID, ::getppid());
  // Memory figures change from run to run, so only their bounds and their relation are checked:
  // usable memory may equal free memory but not fall below it.
  EXPECT_GT(system.memorySize, 0u);
  EXPECT_GT(system.freeMemory, 0u);
  EXPECT_GE(system.usableMemory, system.freeMemory);
  EXPECT_FALSE(system.isJailbroken);
  EXPECT_STREQ(system.buildType, "unknown");
  ASSERT_NE(system.bootTime, nullptr);
  EXPECT_EQ(std::string(system.bootTime).size(), 20u);

  // "major.minor[.patch]" of the kernel release, without a zero patch.
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  ASSERT_NE(system.systemVersion, nullptr);
  // rfind with position 0 can match only at the start, which makes this a prefix test:
  // systemVersion must be the beginning of the kernel's release text.
  EXPECT_EQ(std::string(name.release).rfind(system.systemVersion, 0), 0u) << name.release;
  // Only the combination is rejected: two dots and a final ".0". "1.2.0" would fail, while "1.0"
  // has a single dot and passes.
  EXPECT_FALSE(std::string(system.systemVersion).ends_with(".0") &&
               std::count(system.systemVersion,
                          system.systemVersion + std::strlen(system.systemVersion), '.') == 2);

  ASSERT_NE(system.deviceAppHash, nullptr);
  const std::string hash = system.deviceAppHash;
  // 40 lower-case hexadecimal digits, which is 20 bytes; an upper-case digit would fail the check
  // below.
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_TRUE(std::all_of(hash.begin(), hash.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));

  // readelf names the executable's build id; its first 16 bytes are the app ID.
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(std::string(system.executablePath), executable);
  const std::string notes = runProgram({"readelf", "-n", executable});
  const std::size_t at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  // "Build ID: " is 10 characters long, so the digits start at at + 10, and 32 of them make up the
  // 16 bytes.
  std::string buildID = notes.substr(at + 10, 32);
  for (char& c : buildID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digits are upper-cased and grouped 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89AB-CDEF-0123-456789ABCDEF.
  const std::string expected = buildID.substr(0, 8) + "-" + buildID.substr(8, 4) + "-" +
                               buildID.substr(12, 4) + "-" + buildID.substr(16, 4) + "-" +
                               buildID.substr(20, 12);
  ASSERT_NE(system.appID, nullptr);
  EXPECT_EQ(std::string(system.appID), expected);
  binary_image_cache_stop();
}

// Runs the checks in a child; a failed expectation there shows up as a
// non-zero exit with the message on standard error.
#define CHILD_EXPECT(condition)                                                         \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "child check failed: %s (line %d)\n", #condition, __LINE__); \
      std::_Exit(1);                                                                    \
    }                                                                                   \
  } while (false)

// Null until recordEvent has run, which lets a check tell "no event was handed on" from an event
// with empty fields. Only the child processes set it, so one test does not see another's event.
RurereCrash_MonitorContext* g_lastEvent = nullptr;
RurereCrash_MonitorContext g_copiedEvent;
// The event is copied so that the checks see it as it was when the callback ran. The copy is
// shallow: pointers inside it still refer to the original's data. A later event overwrites the
// earlier one.
void recordEvent(RurereCrash_MonitorContext* context) {
  g_copiedEvent = *context;
  g_lastEvent = &g_copiedEvent;
}

// Set inside the event callback and compared after monitor_handle_exception has returned. It is a
// global because the callback captures nothing.
double g_durationAtFirstNotice = 0;

class MonitorRegistryTest : public testing::Test {
 protected:
  // In this style the child starts the test binary afresh and runs the test up to its EXPECT_EXIT,
  // instead of going on from a plain fork. Each child so begins with a registry that no earlier
  // test has touched, and statements placed before EXPECT_EXIT run in the child too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// 0x8F | 0x100 is 0x18F, of which 0x8F must remain. A new mask replaces the old one rather than
// adding to it, so asking for the signal monitor alone switches the app-state monitor off. The
// crash state gets its file before a mask with the app-state bit, 0x80, is applied.
TEST_F(MonitorRegistryTest, AppliesMasksAndKeepsOnlyAsyncSafeMonitorsAfterAnException) {
  // The statement has to end the process itself, since a child that runs off its end fails the
  // test. Exit code 0 is reached only when no CHILD_EXPECT has ended the child with 1.
  EXPECT_EXIT(
      {
        TempDir directory;
        crashstate_initialize((directory.path() + "/CrashState.json").c_str());
        monitor_set_active_monitors(0x8F | 0x100);
        CHILD_EXPECT(monitor_active_monitors() == 0x8F);  // unknown bits are dropped
        monitor_set_active_monitors(RurereCrashMonitorTypeSignal);
        CHILD_EXPECT(monitor_active_monitors() == RurereCrashMonitorTypeSignal);
        CHILD_EXPECT(!rurerecrashcm_appstate_getAPI()->isEnabled());

        // An exception on a handler thread makes the process async-unsafe
        // for good.
        CHILD_EXPECT(!monitor_notify_fatal_exception_captured(true));
        monitor_set_active_monitors(RurereCrashMonitorTypeAll);
        CHILD_EXPECT(monitor_active_monitors() == RurereCrashMonitorTypeAsyncSafe);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The notice returns false the first time and true once a fatal one came before. Handling the
// first event clears the mask, so monitors are enabled again to give the second notice something
// to switch off. The second event must still reach the callback with no monitor active, now
// carrying the crashedDuringCrashHandling mark.
TEST_F(MonitorRegistryTest, ASecondFatalNoticeDisablesEverythingAndMarksTheEvent) {
  EXPECT_EXIT(
      {
        monitor_set_event_callback(recordEvent);
        monitor_set_active_monitors(RurereCrashMonitorTypeSignal |
                                    RurereCrashMonitorTypeMachException |
                                    RurereCrashMonitorTypeCPPException);
        CHILD_EXPECT(!monitor_notify_fatal_exception_captured(false));

        // A thrown-exception event: the signal and exception monitors add
        // what they stand for.
        RurereCrash_MonitorContext event{};
        event.crashType = RurereCrashMonitorTypeCPPException;
        monitor_handle_exception(&event);
        CHILD_EXPECT(g_lastEvent != nullptr);
        CHILD_EXPECT(g_lastEvent->signal.signum == SIGABRT);
        CHILD_EXPECT(g_lastEvent->mach.type == EXC_CRASH);
        CHILD_EXPECT(!g_lastEvent->crashedDuringCrashHandling);
        // After the first report every monitor is off.
        CHILD_EXPECT(monitor_active_monitors() == 0);

        monitor_set_active_monitors(RurereCrashMonitorTypeSignal |
                                    RurereCrashMonitorTypeMachException);
        CHILD_EXPECT(monitor_notify_fatal_exception_captured(false));
        CHILD_EXPECT(monitor_active_monitors() == 0);
        RurereCrash_MonitorContext second{};
        second.crashType = RurereCrashMonitorTypeSignal;
        second.signal.signum = SIGSEGV;
        monitor_handle_exception(&second);
        CHILD_EXPECT(g_lastEvent->crashedDuringCrashHandling);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The first handling failed before its event reached the callback: the
// second notice switches the fault monitors off at once, but the app-state
// monitor stays on until the event has been handed on, so that the crash is
// marked for the next start; then it goes too. The time up to the crash is
// counted once.
TEST_F(MonitorRegistryTest, ACrashDuringHandlingIsStillMarkedInTheCrashState) {
  // The app is marked active before the first notice, and the 20 ms sleep before handling
  // guarantees a duration of at least 0.02 s. In memory the crash is crashedThisLaunch; the file
  // stores it as crashedLastLaunch, as the next start will see it. Parsing with exceptions off
  // yields a discarded value for broken JSON, which the check reports as a failure.
  EXPECT_EXIT(
      {
        TempDir directory;
        const std::string path = directory.path() + "/CrashState.json";
        crashstate_initialize(path.c_str());
        monitor_set_event_callback([](RurereCrash_MonitorContext*) {
          // The first notice settles the duration. The sleep that follows makes double counting
          // visible: a second notice that added the time again would raise it by at least 0.02 s.
          crashstate_notify_app_crash();
          g_durationAtFirstNotice = crashstate_current()->activeDurationSinceLaunch;
          ::usleep(20 * 1000);
          // Must leave the duration untouched, not merely close, which is why the check after
          // handling compares the two doubles with ==.
          crashstate_notify_app_crash();
        });
        monitor_set_active_monitors(RurereCrashMonitorTypeSignal |
                                    RurereCrashMonitorTypeApplicationState);
        crashstate_notify_app_active(true);
        CHILD_EXPECT(!monitor_notify_fatal_exception_captured(false));
        CHILD_EXPECT(monitor_notify_fatal_exception_captured(false));
        CHILD_EXPECT(!rurerecrashcm_signal_getAPI()->isEnabled());
        CHILD_EXPECT(monitor_active_monitors() == RurereCrashMonitorTypeApplicationState);
        ::usleep(20 * 1000);
        RurereCrash_MonitorContext event{};
        event.crashType = RurereCrashMonitorTypeSignal;
        monitor_handle_exception(&event);
        CHILD_EXPECT(monitor_active_monitors() == 0);
        CHILD_EXPECT(crashstate_current()->crashedThisLaunch);
        const double active = crashstate_current()->activeDurationSinceLaunch;
        CHILD_EXPECT(active >= 0.02);
        CHILD_EXPECT(active == g_durationAtFirstNotice);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const auto state = nlohmann::json::parse(text.str(), nullptr, false);
        CHILD_EXPECT(!state.is_discarded() && state["crashedLastLaunch"] == true);
        // Written with the encoder's precision.
        CHILD_EXPECT(std::abs(state["activeDurationSinceLastCrash"].get<double>() - active) < 1e-6);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The reverse of the thrown-exception case: here the event brings its signal, and the exception
// monitor derives the type from it, SIGSEGV giving EXC_BAD_ACCESS. The signal monitor is active
// too and must keep the SIGSEGV rather than put SIGABRT in its place.
TEST_F(MonitorRegistryTest, ASignalEventGetsItsExceptionType) {
  EXPECT_EXIT(
      {
        monitor_set_event_callback(recordEvent);
        monitor_set_active_monitors(RurereCrashMonitorTypeMachException |
                                    RurereCrashMonitorTypeSignal);
        RurereCrash_MonitorContext event{};
        event.crashType = RurereCrashMonitorTypeSignal;
        event.signal.signum = SIGSEGV;
        monitor_handle_exception(&event);
        CHILD_EXPECT(g_lastEvent->mach.type == EXC_BAD_ACCESS);
        CHILD_EXPECT(g_lastEvent->signal.signum == SIGSEGV);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The old handler and alternate stack are saved before the monitor is enabled, as both checks
// compare against them. Passing null as the new value only queries. SA_ONSTACK lets the handler
// run even when the thread's normal stack is exhausted, so a stack must be present: one of at
// least 131072 bytes if the thread had none, otherwise the same one as before. Alternate stacks
// belong to a thread, so these checks hold for the calling one.
TEST_F(MonitorRegistryTest, AnIgnoredSignalStaysIgnoredAndDisablingRestoresHandlers) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        struct sigaction before {};
        ::sigaction(SIGSEGV, nullptr, &before);
        stack_t stackBefore{};
        ::sigaltstack(nullptr, &stackBefore);
        monitor_set_active_monitors(RurereCrashMonitorTypeSignal);
        struct sigaction current {};
        ::sigaction(SIGPIPE, nullptr, &current);
        CHILD_EXPECT(current.sa_handler == SIG_IGN);
        ::sigaction(SIGSEGV, nullptr, &current);
        CHILD_EXPECT((current.sa_flags & SA_SIGINFO) != 0 && (current.sa_flags & SA_ONSTACK) != 0);
        // A stack for the handler: the thread's own (a sanitizer's), or ours.
        stack_t stack{};
        ::sigaltstack(nullptr, &stack);
        CHILD_EXPECT((stack.ss_flags & SS_DISABLE) == 0);
        CHILD_EXPECT((stackBefore.ss_flags & SS_DISABLE) != 0 ? stack.ss_size >= 131072
                                                              : stack.ss_sp == stackBefore.ss_sp);
        monitor_set_active_monitors(RurereCrashMonitorTypeNone);
        ::sigaction(SIGSEGV, nullptr, &current);
        CHILD_EXPECT(current.sa_handler == before.sa_handler);  // the sanitizer's, or the default
        ::sigaltstack(nullptr, &stack);
        CHILD_EXPECT((stack.ss_flags & SS_DISABLE) == (stackBefore.ss_flags & SS_DISABLE));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Removing Reports between the two calls is the probe: an installation that did its work again
// would recreate the directory. Its absence, together with the mask 0x80, shows that the second
// call stopped early. The mask is set before the first installation, which then applies it.
TEST_F(MonitorRegistryTest, InstallingTwiceOnlyReturnsTheMask) {
  EXPECT_EXIT(
      {
        TempDir directory;
        rurerecrash_set_monitoring(RurereCrashMonitorTypeApplicationState);
        CHILD_EXPECT(rurerecrash_install_at_path("App", directory.path().c_str()) == 0x80);
        CHILD_EXPECT(std::filesystem::is_directory(directory.path() + "/Reports"));
        CHILD_EXPECT(std::filesystem::exists(directory.path() + "/Data/CrashState.json"));
        std::filesystem::remove_all(directory.path() + "/Reports");
        CHILD_EXPECT(rurerecrash_install_at_path("App", directory.path().c_str()) == 0x80);
        CHILD_EXPECT(!std::filesystem::exists(directory.path() + "/Reports"));
        // Before installation a mask is only stored.
        rurerecrash_uninstall_recorder();
        CHILD_EXPECT(rurerecrash_set_monitoring(0x03) == 0x03);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The store goes through a null target to raise SIGSEGV. The undefined-behaviour sanitizer is kept
// out of this function, since it would otherwise report the null store itself.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) void rurere_test_fault_disabled() {
  *pexamo::test::nullTarget() = 1;
}

// The monitor is enabled and then disabled, so that the fault meets whatever disabling leaves
// behind. The child's end tells the outcomes apart: 7 means that an event was reported, 1 a failed
// check, 0 that the fault had no effect, and only death by SIGSEGV passes.
TEST_F(MonitorRegistryTest, ADisabledExceptionMonitorPassesTheFaultOnAtOnce) {
  // The sanitizer's own fault handler stays out of the child's way.
  const char* old = std::getenv("ASAN_OPTIONS");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0", 1);
  // A named object lives until the test ends and so spans the child's whole run; an unnamed
  // temporary would be gone before the child starts.
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  // The address sanitizer reads its options at process start. The child is a fresh start of the
  // binary, so it picks up the ASAN_OPTIONS set above.
  EXPECT_EXIT(
      {
        // A report would end the child with 7 instead of the signal.
        monitor_set_event_callback([](RurereCrash_MonitorContext*) { std::_Exit(7); });
        monitor_set_active_monitors(RurereCrashMonitorTypeMachException);
        CHILD_EXPECT(monitor_active_monitors() == RurereCrashMonitorTypeMachException);
        monitor_set_active_monitors(RurereCrashMonitorTypeNone);
        CHILD_EXPECT(mach_is_reserved_thread(0) == false);
        rurere_test_fault_disabled();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
  // Gives later tests in this process their environment back. A variable that was not set before
  // is removed again instead of being left empty.
  saved.empty() ? ::unsetenv("ASAN_OPTIONS") : ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

// Under gdb the recorder keeps only the app-state monitor, so that the
// debugger, not the recorder, sees the faults. The test runs this same test
// binary under gdb, which sets the variable below.
TEST(MonitorRegistryDebuggerTest, UnderADebuggerOnlyTheAppStateMonitorRuns) {
  // The inner run, under gdb. It leaves through _Exit and so does not reach the code below, which
  // would start another gdb.
  if (std::getenv("RURERE_REGISTRY_UNDER_GDB") != nullptr) {
    TempDir directory;
    crashstate_initialize((directory.path() + "/CrashState.json").c_str());
    monitor_set_active_monitors(RurereCrashMonitorTypeAll);
    std::printf("active monitors 0x%x\n", monitor_active_monitors());
    // _Exit does not flush stdio buffers, and the output is probably a pipe: without this the line
    // that the outer run searches for could be lost.
    std::fflush(stdout);
    // A wrong mask exits with 3, which gdb reports as an exit code instead of "exited normally",
    // so the outer run fails as well.
    std::_Exit(monitor_active_monitors() == RurereCrashMonitorTypeApplicationState ? 0 : 3);
  }
  char self[4096];
  // readlink adds no terminating zero. One byte is held back for it, so self[length] stays inside
  // the array even when the path fills the rest.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  // -nx ignores the user's gdb start-up files, and without a start-up shell gdb runs the binary
  // directly. The variables are set for the debugged program only. Leak detection is off because
  // it does not work under a debugger, and the filter limits the inner run to this test.
  const std::string output = runProgram(
      {"gdb", "-nx", "-batch", "-ex", "set startup-with-shell off", "-ex",
       "set environment RURERE_REGISTRY_UNDER_GDB=1", "-ex",
       "set environment ASAN_OPTIONS=detect_leaks=0", "-ex", "run", "--args", self,
       "--gtest_filter=MonitorRegistryDebuggerTest.UnderADebuggerOnlyTheAppStateMonitorRuns"});
  // A text search alone would also accept a longer number that begins with 0x80. The exit check
  // below rules that out, since the inner run exits with 0 only for exactly the app-state mask.
  EXPECT_NE(output.find("active monitors 0x80"), std::string::npos) << output;
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

}  // namespace

#undef CHILD_EXPECT
