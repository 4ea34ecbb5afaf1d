// Helpers for tests that crash a child process and read what it left: the
// child is a threadsafe death test (a fresh exec of the test binary), so it
// learns the parent's directory through an environment variable, and the
// sanitizers are told to leave fatal signals to the recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

using pexamo::test::ScopedTestEnvironment;

// A directory shared by the test and the death-test children it starts.
class SharedCrashDirectory final {
 public:
  explicit SharedCrashDirectory(const char* variable) {
    if (const char* inherited = std::getenv(variable)) {
      path_ = inherited;
    } else {
      path_ = own_.emplace().path();
    }
    environment_.emplace(variable, path_.c_str());
    sanitizer_.emplace("ASAN_OPTIONS",
                       "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:"
                       "handle_sigill=0:detect_leaks=0");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  const std::string& path() const { return path_; }

 private:
  std::optional<TempDir> own_;
  std::string path_;
  std::optional<ScopedTestEnvironment> environment_;
  std::optional<ScopedTestEnvironment> sanitizer_;
};
