/*
 * Moves bytes from a blocking input stream to a consumer through a mutex-guarded buffer of limited
 * size. The detached thread made in start() fills it, take() drains it and so lets the thread read
 * on, and stop() ends the loop and closes the stream.
 */
#include "platform/urlsession/stream_pump.h"

#include "platform/dispatch/library_thread.h"

namespace platform::detail {

std::shared_ptr<StreamPump> StreamPump::start(std::shared_ptr<InputStream> stream,
                                              std::function<void()> wake) {
  auto pump = std::make_shared<StreamPump>();
  pump->stream = std::move(stream);
  pump->wake = std::move(wake);
  startLibraryThread("url-stream-pump", [pump] {
    if (pump->stream->status() == StreamStatus::notOpen) pump->stream->open();
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      {
        std::unique_lock lock(pump->mutex);
        // Waits until the buffer is below capacity, not until a whole chunk fits: with 1,048,575
        // bytes held, a full read of 65,536 still goes in and leaves 1,114,111.
        pump->spaceAvailable.wait(lock,
                                  [&] { return pump->stopped || pump->buffer.size() < kCapacity; });
        if (pump->stopped) break;
      }
      const auto n = pump->stream->read(chunk, sizeof chunk);
      std::function<void()> wake;
      {
        std::lock_guard lock(pump->mutex);
        // The read ran without the lock, so stop() may have come meanwhile; what was read is then
        // dropped.
        if (pump->stopped) break;
        if (n > 0) {
          pump->buffer.insert(pump->buffer.end(), chunk, chunk + n);
        } else if (n == 0) {
          pump->atEnd = true;
        } else {
          pump->failed = true;
        }
        wake = pump->wake;
      }
      // Called through a copy and outside the lock, so that a callback using take() or stop() does
      // not deadlock on the mutex.
      if (wake) wake();
      if (n <= 0) break;
    }
  }).detach();
  return pump;
}

std::size_t StreamPump::take(char* out, std::size_t length, bool* wouldBlock, bool* failedOut) {
  std::lock_guard lock(mutex);
  *failedOut = failed;
  const std::size_t n = std::min(length, buffer.size());
  std::copy_n(buffer.begin(), n, out);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  *wouldBlock = n == 0 && !atEnd && !failed;
  if (n > 0) spaceAvailable.notify_one();
  return n;
}

void StreamPump::stop() {
  std::shared_ptr<InputStream> s;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    wake = nullptr;
    s = stream;
  }
  spaceAvailable.notify_all();
  // Wakes a read blocked in a bound pair.
  if (s) s->close();
}

}  // namespace platform::detail
