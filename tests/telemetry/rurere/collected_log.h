// A log output that keeps every line the SDK writes, for tests that check what
// was logged. Install it with RurereLog::setLogOutput; any thread may log into
// it while the test reads it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/rurere/core/log.h"

namespace rurere::testing {

class CollectedLog final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& line) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether any line contains the text.
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Lines that contain the text.
  std::size_t count(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a CollectedLog and a logger configuration for one test, and puts
// back the output and configuration it found: an earlier test (or an SDK
// start within it) must not decide what this one logs, nor this one for
// those after it.
class ScopedCollectedLog final {
 public:
  ScopedCollectedLog(bool isDebug, RurereEventLevel diagnosticLevel)
      : previousOutput_(RurereLog::logOutput()),
        previousDebug_(RurereLog::isDebug()),
        previousLevel_(RurereLog::diagnosticLevel()) {
    RurereLog::setLogOutput(log_);
    RurereLog::configure(isDebug, diagnosticLevel);
  }
  ~ScopedCollectedLog() {
    RurereLog::configure(previousDebug_, previousLevel_);
    RurereLog::setLogOutput(previousOutput_);
  }
  ScopedCollectedLog(const ScopedCollectedLog&) = delete;
  ScopedCollectedLog& operator=(const ScopedCollectedLog&) = delete;

  CollectedLog& log() const { return *log_; }

 private:
  const std::shared_ptr<CollectedLog> log_ = std::make_shared<CollectedLog>();
  const std::shared_ptr<RurereLogOutputProtocol> previousOutput_;
  const bool previousDebug_;
  const RurereEventLevel previousLevel_;
};

}  // namespace rurere::testing
