// Fixtures shared by the system layer's tests: temporary directories, scoped
// environment changes, table-driven environments and child processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/environment.h"

namespace platform::system::testing {

// A fresh private directory, removed with its content at destruction.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// Sets or unsets process environment variables and restores the previous
// values at destruction.
class ScopedEnvironment final {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A lookup over a fixed table; names not in it are unset.
EnvironmentLookup environmentFrom(std::map<std::string, std::string> values);

// Runs `body` in a forked child and returns its wait status. The child ends
// with _exit(body()), or with exit(body()) when `runExitHandlers` is true. A
// child that hangs fails the test with its stacks and is killed.
int runInChild(const std::function<int()>& body, bool runExitHandlers = false);

// Writes a whole file (test set-up, not the code under test).
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

// The permission bits of a path (lstat).
unsigned modeOf(const std::filesystem::path& path);

}  // namespace platform::system::testing

namespace platform::system::testing {

// Runs a program (no shell) with extra environment variables and returns its
// standard output; nullopt when it cannot be run or exits with a failure. A
// program that hangs fails the test with its stacks and is killed.
std::optional<std::string> runProgram(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& extraEnv = {});

}  // namespace platform::system::testing
