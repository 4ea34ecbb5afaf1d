// A FIFO of queued entries that reuses its storage.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::dispatch::detail {

// A growable circular buffer. Unlike a deque it allocates nothing while it
// cycles within its capacity, which is what a busy queue does: items are
// added and taken at about the same rate. Storage that grew large for a
// burst is given back when the buffer empties. Not thread-safe.
template <class T>
class Ring final {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  T& front() { return slots_[head_]; }

  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
    ++count_;
  }

  // Removes the first element and returns it.
  T take_front() {
    T value = std::exchange(slots_[head_], T{});
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptCapacity) std::vector<T>().swap(slots_);
    }
    return value;
  }

  void pop_front() { (void)take_front(); }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  // A queue that is drained and refilled all the time keeps this much.
  static constexpr std::size_t kKeptCapacity = 256;

  void grow() {
    std::vector<T> larger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<T> slots_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace platform::dispatch::detail
