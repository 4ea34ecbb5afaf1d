// DataStreamPipe: the channel between a stream request, which writes each
// body chunk as it arrives, and the InputStream its caller reads.
//
// Writing never blocks and never drops bytes: chunks wait in memory until
// the reader takes them. Once more than the high-water mark is waiting,
// write() says so, so that the writer can pause its source; when the reader
// has brought the waiting bytes down to half the mark (or closed its end), the
// drain handler runs once, so that the writer can resume it. The writer ends
// the pipe cleanly or with an error; the reader gets the waiting bytes first,
// then the end (a read of 0) or the error (a read of -1 with streamError()).
// Bytes written after the reader closed its end are discarded.
//
// Threads: one writer and one reader, on any threads. The reader blocks only
// in read(), until bytes arrive or the pipe ends. The drain handler runs on
// the reader's thread, outside the pipe's lock. Owned by std::shared_ptr: the
// writer and the reader's stream each hold it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/result.h"
#include "platform/foundation/stream.h"

namespace pneumatic {

class DataStreamPipe final : public std::enable_shared_from_this<DataStreamPipe> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // A mark of 0 counts as 1.
  explicit DataStreamPipe(std::size_t highWaterMark);
  DataStreamPipe(const DataStreamPipe&) = delete;
  DataStreamPipe& operator=(const DataStreamPipe&) = delete;

  std::size_t highWaterMark() const { return highWaterMark_; }
  std::size_t lowWaterMark() const { return highWaterMark_ / 2; }

  // Set by the writer before the reader starts.
  void setDrainHandler(std::function<void()> handler);

  // Writer side. write() keeps a copy of `chunk` and returns true when more
  // than the high-water mark is now waiting. finish() ends the pipe after the
  // waiting bytes, with `error` or cleanly; only the first call counts.
  bool write(const Bytes& chunk);
  void finish(std::optional<platform::Error> error);
  bool isFinished() const;
  // Whether any byte has been written.
  bool hasReceivedBytes() const;
  std::size_t waitingBytes() const;

  // The reader's stream over this pipe, unopened; make one per pipe.
  std::shared_ptr<platform::InputStream> makeInputStream();

  // Reader side, called through the InputStream.
  platform::Result<std::size_t> read(std::uint8_t* buffer, std::size_t maxLength);
  bool hasBytesAvailable() const;
  void closeReader();

 private:
  // The drain handler, when it is due after the waiting bytes changed; taken
  // under the lock, run outside it.
  std::function<void()> takeDueDrainHandler(std::unique_lock<std::mutex>& lock);

  const std::size_t highWaterMark_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::deque<Bytes> chunks_;
  std::size_t frontOffset_ = 0;
  std::size_t waiting_ = 0;
  bool receivedBytes_ = false;
  bool finished_ = false;
  std::optional<platform::Error> error_;
  bool readerClosed_ = false;
  // The writer was told to pause and has not been told to go on since.
  bool drainWanted_ = false;
  std::function<void()> drainHandler_;
};

}  // namespace pneumatic
