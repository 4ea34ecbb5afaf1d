// Byte streams: InputStream and OutputStream over memory, files, custom
// sources, and a bound pair whose output feeds its input.
//
// A stream must be opened before use and is closed on destruction. One
// thread at a time reads (or writes) a stream; status(), streamError(),
// hasBytesAvailable(), hasSpaceAvailable() and close() may be called from any
// thread. close() wakes a reader or writer blocked in a bound pair. The two
// ends of a bound pair are independent streams and may live on different
// threads; they share only the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/result.h"

namespace platform {

enum class StreamStatus { notOpen, opening, open, reading, writing, atEnd, closed, error };

// Where an InputStream's bytes come from. Called by InputStream only, which
// serialises open/read; close() and hasBytesAvailable() may come from any
// thread while a read runs.
class InputStreamSource {
 public:
  virtual ~InputStreamSource() = default;
  virtual Result<void> open() = 0;
  // A count above zero, zero at the end, or a failure. May block.
  virtual Result<std::size_t> read(std::uint8_t* buffer, std::size_t maxLength) = 0;
  // True when read() would return at once.
  virtual bool hasBytesAvailable() const = 0;
  virtual void close() = 0;
};

// Where an OutputStream's bytes go. Same threading as InputStreamSource.
class OutputStreamSink {
 public:
  virtual ~OutputStreamSink() = default;
  virtual Result<void> open() = 0;
  // A count above zero (possibly fewer than `length`) or a failure. May block.
  virtual Result<std::size_t> write(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual bool hasSpaceAvailable() const = 0;
  virtual void close() = 0;
  // The bytes written so far, for sinks that keep them.
  virtual std::optional<std::vector<std::uint8_t>> writtenData() const { return std::nullopt; }
};

// Status and error shared by both directions.
class StreamState {
 public:
  StreamStatus status() const;
  std::optional<Error> streamError() const;

 protected:
  mutable std::mutex mutex_;
  StreamStatus status_ = StreamStatus::notOpen;
  std::optional<Error> error_;
};

class InputStream final : public StreamState {
 public:
  explicit InputStream(std::vector<std::uint8_t> data);
  explicit InputStream(const std::filesystem::path& file);
  explicit InputStream(std::unique_ptr<InputStreamSource> source);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  static std::shared_ptr<InputStream> withData(std::vector<std::uint8_t> data);
  static std::shared_ptr<InputStream> withFile(const std::filesystem::path& file);

  // Opening a file that cannot be read sets status error and streamError().
  void open();
  void close();
  // Up to maxLength bytes: the count, 0 at the end, -1 on an error (see
  // streamError()) or when the stream is not open. A bound pair's input
  // blocks until data arrives or the output end closes.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength);
  // True when read() would return at once, until the end has been read.
  bool hasBytesAvailable() const;

  // Reads everything up to the end; a failure when read() reports an error.
  Result<std::vector<std::uint8_t>> readAll();

 private:
  std::unique_ptr<InputStreamSource> source_;
};

class OutputStream final : public StreamState {
 public:
  // An output to memory; data() returns what was written.
  OutputStream();
  // A file, created when missing (mode 0666 less the umask), truncated unless
  // appending.
  OutputStream(const std::filesystem::path& file, bool append);
  explicit OutputStream(std::unique_ptr<OutputStreamSink> sink);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  static std::shared_ptr<OutputStream> toMemory();
  static std::shared_ptr<OutputStream> toFile(const std::filesystem::path& file, bool append);

  void open();
  void close();
  // Writes up to `length` bytes: the count written, or -1 on an error (see
  // streamError()) or when not open. A bound pair's output blocks while its
  // buffer is full, then writes what fits.
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length);
  // Writes all bytes, looping over partial writes; false on an error.
  bool writeAll(const std::uint8_t* bytes, std::size_t length);
  bool hasSpaceAvailable() const;

  // The bytes written to a memory stream (also after close); nullopt for
  // other streams.
  std::optional<std::vector<std::uint8_t>> data() const;

 private:
  std::unique_ptr<OutputStreamSink> sink_;
};

struct BoundStreamPair {
  std::shared_ptr<InputStream> input;
  std::shared_ptr<OutputStream> output;
};

// Bytes written to `output` come out of `input`, through a buffer of
// `bufferSize` bytes (at least 1). Closing (or destroying) the output ends the
// input's data after what is buffered; closing the input makes later writes
// fail with EPIPE.
BoundStreamPair makeBoundStreamPair(std::size_t bufferSize);

}  // namespace platform
