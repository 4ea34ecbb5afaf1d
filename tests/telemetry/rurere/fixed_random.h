// A random source that always draws the same number and counts its draws.
#pragma once

#include <atomic>

#include "telemetry/rurere/core/random.h"

namespace rurere::testing {

class FixedRandom final : public RurereRandomProtocol {
 public:
  explicit FixedRandom(double value) : value_(value) {}
  double nextNumber() override {
    draws_.fetch_add(1, std::memory_order_relaxed);
    return value_;
  }
  int draws() const { return draws_.load(std::memory_order_relaxed); }

 private:
  double value_;
  std::atomic<int> draws_{0};
};

}  // namespace rurere::testing
