// Ending long work on a large log early: the dropped file's reading and its
// analysis ask one of these now and then whether to go on, so that a drop
// that is superseded or whose sheet has closed stops within a fraction of a
// second, wherever it is.
#pragma once

#include <functional>
#include <utility>

namespace pexamo {

// Asks its function whether to stop. Once the answer is yes it stays yes and
// the function is not asked again: the work ends where it is, and whatever it
// has produced is to be dropped. A default one never stops and asks nothing.
// One thread at a time; the function itself may read state of other threads.
class StopCheck final {
 public:
  StopCheck() = default;
  explicit StopCheck(std::function<bool()> shouldStop) : shouldStop_(std::move(shouldStop)) {}

  // True: stop now.
  bool operator()() const {
    if (!stopped_ && shouldStop_ && shouldStop_()) stopped_ = true;
    return stopped_;
  }
  // Whether the answer has been yes, without asking again.
  bool stopped() const { return stopped_; }

 private:
  std::function<bool()> shouldStop_;
  mutable bool stopped_ = false;
};

}  // namespace pexamo
