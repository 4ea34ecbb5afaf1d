// The reporting endpoint of a test whose launches are children. A threadsafe
// death test runs the test body again in a fresh process, so only the parent
// starts the server; the children inherit its DSN through an environment
// variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/telemetry/rurere/transport_test_support.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

namespace rurere::testing {

class InheritedEndpoint final {
 public:
  explicit InheritedEndpoint(const char* dsnVariable) {
    if (const char* inherited = std::getenv(dsnVariable)) {
      dsn_ = inherited;
    } else {
      dsn_ = own_.emplace().dsn();
    }
    environment_.emplace(dsnVariable, dsn_.c_str());
  }
  bool isParent() const { return own_.has_value(); }
  // Only in the parent.
  const ReportingEndpoint& endpoint() const { return *own_; }

 private:
  std::optional<ReportingEndpoint> own_;
  std::string dsn_;
  std::optional<ScopedTestEnvironment> environment_;
};

}  // namespace rurere::testing
