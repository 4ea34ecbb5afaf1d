// Internal: reads a caller's body stream on a thread of its own, so that the
// transfer thread never blocks on it (a bound pair's input blocks until its
// writer writes). The transfer thread takes bytes from the buffer and is woken
// through `wake` when more arrive. The pump ends at the stream's end, on an
// error, or when stopped (which closes the stream to wake a blocked read).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/stream.h"

namespace platform::detail {

struct StreamPump {
  static constexpr std::size_t kCapacity = 1 << 20;

  std::mutex mutex;
  std::condition_variable spaceAvailable;
  std::deque<std::uint8_t> buffer;
  bool atEnd = false;
  bool failed = false;
  bool stopped = false;
  std::function<void()> wake;  // called after bytes, the end or a failure arrive
  std::shared_ptr<InputStream> stream;

  // Starts the reading thread; the pump keeps itself alive while it runs.
  static std::shared_ptr<StreamPump> start(std::shared_ptr<InputStream> stream,
                                           std::function<void()> wake);
  // Up to `length` bytes; 0 with *wouldBlock when none are buffered yet.
  std::size_t take(char* out, std::size_t length, bool* wouldBlock, bool* failedOut);
  void stop();
};

}  // namespace platform::detail
