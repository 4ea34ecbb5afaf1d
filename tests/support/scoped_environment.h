// An environment variable set for a scope: the value it had before, or its
// absence, comes back when the scope ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pexamo::test {

class ScopedTestEnvironment final {
 public:
  ScopedTestEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedTestEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedTestEnvironment(const ScopedTestEnvironment&) = delete;
  ScopedTestEnvironment& operator=(const ScopedTestEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pexamo::test
