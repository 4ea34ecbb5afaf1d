// RurereNSTimerFactory: timers that fire on the main thread's run loop (the
// main queue), behind a replaceable object. A timer fires until it is
// invalidated (a non-repeating one invalidates itself after it fires).
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.h"

namespace rurere {

// A scheduled timer. Thread-safe; invalidate() may be called from any thread,
// also from its own block. Destroying the last reference stops it.
class RurereTimer final : public std::enable_shared_from_this<RurereTimer> {
 public:
  using Block = std::function<void(RurereTimer&)>;

  static std::shared_ptr<RurereTimer> make(double interval, bool repeats, Block block);

  class Key {
    friend class RurereTimer;
    Key() = default;
  };
  RurereTimer(Key, double interval, bool repeats, Block block);
  ~RurereTimer();
  RurereTimer(const RurereTimer&) = delete;
  RurereTimer& operator=(const RurereTimer&) = delete;

  void invalidate();
  bool isValid() const;
  double timeInterval() const { return interval_; }

 private:
  void start();

  double interval_;
  bool repeats_;
  Block block_;
  std::shared_ptr<platform::dispatch::TimerSource> source_;
};

class RurereNSTimerFactory {
 public:
  virtual ~RurereNSTimerFactory() = default;
  // Schedules a timer on the main queue. Called off the main thread it logs a
  // warning first (the main thread may not pump in time); the timer is still
  // scheduled.
  virtual std::shared_ptr<RurereTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                      RurereTimer::Block block);
};

}  // namespace rurere
