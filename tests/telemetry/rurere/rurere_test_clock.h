// Test helpers for the envelope, session and trace tests: a settable clock
// installed as the shared date provider, and a log output that collects lines.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/shared_date_provider.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere::testing {

// A clock that stands still at a given date.
class FixedDateProvider final : public RurereCurrentDateProvider {
 public:
  explicit FixedDateProvider(RurereDate now) : now_(now) {}
  RurereDate date() const override { return now_; }

 private:
  RurereDate now_;
};

class SettableDateProvider final : public RurereCurrentDateProvider {
 public:
  RurereDate date() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void set(RurereDate now) {
    const std::lock_guard lock(mutex_);
    now_ = now;
  }
  void advance(std::chrono::milliseconds by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  // 2024-05-06T07:08:09.123Z
  RurereDate now_ = RurereDate(std::chrono::milliseconds(1714979289123));
};

// Installs the clock and a debug-level log for one test; restores both.
class ClockAndLog {
 public:
  ClockAndLog()
      : previousDebug_(RurereLog::isDebug()), previousLevel_(RurereLog::diagnosticLevel()) {
    set_shared_date_provider(clock);
    RurereLog::setLogOutput(log);
    RurereLog::configure(true, RurereEventLevel::debug);
  }
  ~ClockAndLog() {
    RurereLog::configure(previousDebug_, previousLevel_);
    RurereLog::setLogOutput(nullptr);
    set_shared_date_provider(nullptr);
  }
  ClockAndLog(const ClockAndLog&) = delete;
  ClockAndLog& operator=(const ClockAndLog&) = delete;

  const std::shared_ptr<SettableDateProvider> clock = std::make_shared<SettableDateProvider>();
  const std::shared_ptr<CollectedLog> log = std::make_shared<CollectedLog>();

 private:
  bool previousDebug_;
  RurereEventLevel previousLevel_;
};

}  // namespace rurere::testing
