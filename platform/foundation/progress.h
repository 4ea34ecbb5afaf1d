// Progress of one piece of work, counted in units (bytes for transfers).
//
// Any thread may read or update a Progress; the counts are atomics, so a
// reader sees each count whole (the pair is not read as one snapshot). The
// change handler runs on the updating thread after every change of a count,
// outside any lock; it may read the Progress but should not block. Held by
// std::shared_ptr when several owners share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class Progress final {
 public:
  using Handler = std::function<void(const Progress&)>;

  // A total below zero means the amount of work is not known yet.
  explicit Progress(std::int64_t totalUnitCount = -1) noexcept : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const noexcept { return total_.load(std::memory_order_acquire); }
  std::int64_t completedUnitCount() const noexcept {
    return completed_.load(std::memory_order_acquire);
  }
  void setTotalUnitCount(std::int64_t total);
  void setCompletedUnitCount(std::int64_t completed);
  // Adds to the completed count atomically (several producers may add).
  void addCompletedUnits(std::int64_t units);

  // completed / total; 0 while the total is unknown or zero. Not clamped, as
  // more units than announced can arrive.
  double fractionCompleted() const noexcept;
  bool isIndeterminate() const noexcept;
  // Both counts known, the total above zero and reached.
  bool isFinished() const noexcept;

  // Called after every change of a count. Replaces any earlier handler.
  void setChangeHandler(Handler handler);

  // Cancellation is advisory: the work checks isCancelled(). The handler runs
  // once, on the cancelling thread (or at once when set after cancel()).
  void cancel();
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  void setCancellationHandler(std::function<void()> handler);

 private:
  void notifyChanged() const;

  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex handlerMutex_;
  std::shared_ptr<const Handler> changeHandler_;
  std::function<void()> cancellationHandler_;
};

}  // namespace platform
