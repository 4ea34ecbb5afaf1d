// For a death test whose child lets the crash recorder report a fault:
// ThreadSanitizer's own fault handler would otherwise take the recorder's
// re-raised signal for a crash of its own and end the child with its exit
// code instead of the signal. The option reaches the child only when the
// death test starts it afresh, hence the thread-safe style.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
