// For a child that lets the crash recorder report a fault: the sanitizers'
// own fault handlers would otherwise take the recorder's re-raised signal
// for a crash of their own and end the child with their exit code instead
// of the signal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/process.h"

// For a child program: the sanitizers leave fatal signals to the recorder,
// AddressSanitizer installs no alternate signal stacks of its own (so that
// the recorder's are the ones tested), and the leak check, which traces its
// own process and so cannot run under a tracer, is off.
inline pexamo::test::CommandOptions crashChildOptions() {
  pexamo::test::CommandOptions options;
  options.environment["ASAN_OPTIONS"] =
      "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "detect_leaks=0:use_sigaltstack=0";
  const char* thread = std::getenv("TSAN_OPTIONS");
  options.environment["TSAN_OPTIONS"] = std::string(thread != nullptr ? thread : "") +
                                        (thread != nullptr ? ":" : "") + "handle_segv=0";
  options.timeout = std::chrono::seconds(60);
  return options;
}

// For a death test: the option reaches the child only when the death test
// starts it afresh, hence the thread-safe style.
class ChildLeavesFaultsToTheRecorder final {
 public:
  ChildLeavesFaultsToTheRecorder() {
    const char* old = std::getenv("TSAN_OPTIONS");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    const std::string faults =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    const std::string options = hadOld_ && !old_.empty() ? old_ + ":" + faults : faults;
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ChildLeavesFaultsToTheRecorder() {
    hadOld_ ? ::setenv("TSAN_OPTIONS", old_.c_str(), 1) : ::unsetenv("TSAN_OPTIONS");
  }
  ChildLeavesFaultsToTheRecorder(const ChildLeavesFaultsToTheRecorder&) = delete;
  ChildLeavesFaultsToTheRecorder& operator=(const ChildLeavesFaultsToTheRecorder&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};
