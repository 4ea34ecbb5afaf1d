// Flow control of a data task's received bytes.
//
// Bytes count as held from the moment the transfer hands them on until the
// ones who took them say they are done with them: first the session's own
// delivery to the delegate, then anyone further along who passes the bytes
// on asynchronously (a stream consumer, say) and holds them meanwhile. While
// more than the limit is held, the transfer stops reading from the network;
// it reads on once the holders have released enough. Any thread may call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

class ReceiveWindow final {
 public:
  static constexpr std::int64_t kDefaultLimit = 8 << 20;

  std::int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void setLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

  void hold(std::int64_t bytes) {
    const auto now = held_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
    auto high = highWater_.load(std::memory_order_relaxed);
    while (now > high && !highWater_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
  }
  void release(std::int64_t bytes) {
    const auto now = held_.fetch_sub(bytes, std::memory_order_acq_rel) - bytes;
    // Reading on at half the limit keeps a stalled reader from waking the
    // transfer for every chunk it finishes.
    if (now > limit() / 2) return;
    if (!waiting_.exchange(false, std::memory_order_acq_rel)) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = wake_;
    }
    if (wake) wake();
  }

  std::int64_t held() const { return held_.load(std::memory_order_acquire); }
  // The most ever held at once.
  std::int64_t highWater() const { return highWater_.load(std::memory_order_relaxed); }

  // For the transfer. True when the transfer must stop reading: the wake
  // function then runs (on a releasing thread) once it may read on.
  bool shouldWait() {
    if (held() <= limit()) return false;
    waiting_.store(true, std::memory_order_release);
    // A release between the check and the flag would have missed the flag.
    if (held() <= limit() / 2 && waiting_.exchange(false, std::memory_order_acq_rel)) return false;
    return true;
  }
  void setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<std::int64_t> limit_{kDefaultLimit};
  std::atomic<std::int64_t> held_{0};
  std::atomic<std::int64_t> highWater_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

}  // namespace platform
