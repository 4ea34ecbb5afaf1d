// A log output that keeps every line the SDK writes, for tests that check what
// was logged. Install it with RurereLog::setLogOutput; any thread may log into
// it while the test reads it.
#pragma once

#include <cstddef>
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

}  // namespace rurere::testing
