/*
 * Moves bytes through streams that each run a small state machine over a source or sink. open(),
 * read() and write() claim the stream by setting a passing status under mutex_, release it while
 * the source or sink works, then take it again to record the outcome, unless close() has changed
 * the status meanwhile. That keeps close() and the status queries responsive during a blocking
 * call, and mutex_ is not held while a source or sink takes its own lock. The two ends of a bound
 * pair share one ring buffer, whose condition variable wakes the waiting end.
 */
#include "platform/foundation/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/file_descriptor.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Adds the path to the system's text and to the error's dictionary while keeping the domain and
// code, so callers can still test for a value such as ENOENT.
Error fileStreamError(int err, const fs::path& path) {
  const Error posix = Error::posix(err);
  return Error::make(std::string(ErrorDomain::posix), err,
                     posix.localizedDescription() + ": " + path.string(),
                     Value::dictionary({{Value(ErrorKey::filePath), Value(path.string())}}));
}

Error notOpenError() {
  return Error::posix(EBADF, "The stream is not open.");
}

// In-memory bytes.
class DataSource final : public InputStreamSource {
 public:
  explicit DataSource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  Result<void> open() override { return success(); }
  Result<std::size_t> read(std::uint8_t* buffer, std::size_t maxLength) override {
    // position_ never passes the size, so the subtraction cannot wrap. With 10 bytes, position 8
    // and maxLength 4, n is 2; the next call gives n = 0, which signals the end.
    const std::size_t position = position_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(maxLength, data_.size() - position);
    if (n > 0) std::memcpy(buffer, data_.data() + position, n);
    position_.store(position + n, std::memory_order_release);
    return n;
  }
  bool hasBytesAvailable() const override { return true; }
  void close() override {}

 private:
  const std::vector<std::uint8_t> data_;
  std::atomic<std::size_t> position_{0};
};

class FileSource final : public InputStreamSource {
 public:
  explicit FileSource(fs::path path) : path_(std::move(path)) {}
  Result<void> open() override {
    int fd;
    do {
      // A signal can interrupt the call before it opens anything, so EINTR is retried instead of
      // being reported. O_CLOEXEC keeps the descriptor out of programs started with exec.
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileStreamError(errno, path_);
    const std::lock_guard lock(fdMutex_);
    fd_ = FileDescriptor(fd);
    return success();
  }
  Result<std::size_t> read(std::uint8_t* buffer, std::size_t maxLength) override {
    // Held across the read so that close() from another thread cannot close
    // (and the process reuse) the descriptor under it; file reads are short.
    const std::lock_guard lock(fdMutex_);
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer, maxLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failure(fileStreamError(errno, path_));
    return static_cast<std::size_t>(n);
  }
  // A read from a regular file does not wait for anything.
  bool hasBytesAvailable() const override { return true; }
  void close() override {
    const std::lock_guard lock(fdMutex_);
    fd_.reset();
  }

 private:
  const fs::path path_;
  std::mutex fdMutex_;
  FileDescriptor fd_;
};

class MemorySink final : public OutputStreamSink {
 public:
  Result<void> open() override { return success(); }
  Result<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override {
    const std::lock_guard lock(mutex_);
    data_.insert(data_.end(), bytes, bytes + length);
    return length;
  }
  bool hasSpaceAvailable() const override { return true; }
  void close() override {}
  std::optional<std::vector<std::uint8_t>> writtenData() const override {
    const std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> data_;
};

class FileSink final : public OutputStreamSink {
 public:
  FileSink(fs::path path, bool append) : path_(std::move(path)), append_(append) {}
  Result<void> open() override {
    // O_APPEND makes each write go to the current end of the file, even when others also extend
    // it; O_TRUNC empties an existing file as soon as it is opened.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
    int fd;
    do {
      fd = ::open(path_.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileStreamError(errno, path_);
    const std::lock_guard lock(fdMutex_);
    fd_ = FileDescriptor(fd);
    return success();
  }
  Result<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override {
    const std::lock_guard lock(fdMutex_);  // see FileSource::read
    ssize_t n;
    do {
      n = ::write(fd_.get(), bytes, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failure(fileStreamError(errno, path_));
    return static_cast<std::size_t>(n);
  }
  bool hasSpaceAvailable() const override { return true; }
  void close() override {
    const std::lock_guard lock(fdMutex_);
    fd_.reset();
  }

 private:
  const fs::path path_;
  const bool append_;
  std::mutex fdMutex_;
  FileDescriptor fd_;
};

// The buffer between the two ends of a bound pair.
struct BoundBuffer {
  // At least one byte: a ring of size 0 would make the modulo steps divide by zero and leave a
  // writer waiting for space that never comes.
  explicit BoundBuffer(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // next byte to read
  // Kept beside head because a full and an empty ring would look alike if only two positions were
  // stored. The first free index is (head + size) % ring.size().
  std::size_t size = 0;  // bytes buffered
  bool writerClosed = false;
  bool readerClosed = false;

  // Waits for `ready`, telling the dispatch layer that this thread blocks.
  template <class Predicate>
  void waitFor(std::unique_lock<std::mutex>& lock, Predicate ready) {
    if (ready()) return;
    const dispatch::BlockingScope blocking;
    changed.wait(lock, ready);
  }
};

class BoundSource final : public InputStreamSource {
 public:
  explicit BoundSource(std::shared_ptr<BoundBuffer> buffer) : buffer_(std::move(buffer)) {}
  // Destroying an end counts as closing it; otherwise the other end could wait forever.
  ~BoundSource() override { close(); }
  Result<void> open() override { return success(); }
  Result<std::size_t> read(std::uint8_t* out, std::size_t maxLength) override {
    auto& b = *buffer_;
    std::unique_lock lock(b.mutex);
    // Buffered bytes are still delivered after the writer has closed; once they are gone, size is
    // 0 and read returns 0, the end. A closed reader fails even with bytes left.
    b.waitFor(lock, [&] { return b.size > 0 || b.writerClosed || b.readerClosed; });
    if (b.readerClosed) return failure(notOpenError());
    // With a ring of 8, head 6, size 5 and maxLength 4, n is 4: two bytes come from indexes 6 and
    // 7, two from 0 and 1. head becomes (6 + 4) % 8 = 2 and one byte stays buffered.
    std::size_t n = std::min(maxLength, b.size);
    // Up to two pieces: to the end of the ring, then from its start.
    const std::size_t first = std::min(n, b.ring.size() - b.head);
    std::memcpy(out, b.ring.data() + b.head, first);
    std::memcpy(out + first, b.ring.data(), n - first);
    b.head = (b.head + n) % b.ring.size();
    b.size -= n;
    lock.unlock();
    if (n > 0) b.changed.notify_all();
    return n;
  }
  bool hasBytesAvailable() const override {
    const std::lock_guard lock(buffer_->mutex);
    return buffer_->size > 0 || buffer_->writerClosed || buffer_->readerClosed;
  }
  void close() override {
    {
      const std::lock_guard lock(buffer_->mutex);
      if (buffer_->readerClosed) return;
      // Set under the mutex, so a waiter cannot test the flag, miss the change and go to sleep
      // after the notification.
      buffer_->readerClosed = true;
    }
    buffer_->changed.notify_all();
  }

 private:
  std::shared_ptr<BoundBuffer> buffer_;
};

class BoundSink final : public OutputStreamSink {
 public:
  explicit BoundSink(std::shared_ptr<BoundBuffer> buffer) : buffer_(std::move(buffer)) {}
  ~BoundSink() override { close(); }
  Result<void> open() override { return success(); }
  Result<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override {
    auto& b = *buffer_;
    std::unique_lock lock(b.mutex);
    b.waitFor(lock, [&] { return b.size < b.ring.size() || b.readerClosed || b.writerClosed; });
    if (b.readerClosed) return failure(Error::posix(EPIPE));
    if (b.writerClosed) return failure(notOpenError());
    // With a ring of 8, head 6, size 1 and length 10, n is min(10, 7) = 7 and tail is 7. One byte
    // goes to index 7 and six to 0 through 5, which fills the ring without touching the unread
    // byte at 6.
    const std::size_t n = std::min(length, b.ring.size() - b.size);
    const std::size_t tail = (b.head + b.size) % b.ring.size();
    const std::size_t first = std::min(n, b.ring.size() - tail);
    std::memcpy(b.ring.data() + tail, bytes, first);
    std::memcpy(b.ring.data(), bytes + first, n - first);
    b.size += n;
    lock.unlock();
    if (n > 0) b.changed.notify_all();
    return n;
  }
  bool hasSpaceAvailable() const override {
    const std::lock_guard lock(buffer_->mutex);
    return buffer_->size < buffer_->ring.size() || buffer_->readerClosed;
  }
  void close() override {
    {
      const std::lock_guard lock(buffer_->mutex);
      if (buffer_->writerClosed) return;
      buffer_->writerClosed = true;
    }
    buffer_->changed.notify_all();
  }

 private:
  std::shared_ptr<BoundBuffer> buffer_;
};

}  // namespace

// StreamState -----------------------------------------------------------------

StreamStatus StreamState::status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

std::optional<Error> StreamState::streamError() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

// InputStream -----------------------------------------------------------------

InputStream::InputStream(std::vector<std::uint8_t> data)
    : source_(std::make_unique<DataSource>(std::move(data))) {}
InputStream::InputStream(const fs::path& file) : source_(std::make_unique<FileSource>(file)) {}
// The source must not be null, since open() and close() use it unchecked. A stream may be closed
// without having been opened, so a custom source must accept close() before open().
InputStream::InputStream(std::unique_ptr<InputStreamSource> source) : source_(std::move(source)) {}
InputStream::~InputStream() {
  close();
}

std::shared_ptr<InputStream> InputStream::withData(std::vector<std::uint8_t> data) {
  return std::make_shared<InputStream>(std::move(data));
}
std::shared_ptr<InputStream> InputStream::withFile(const fs::path& file) {
  return std::make_shared<InputStream>(file);
}

void InputStream::open() {
  {
    const std::lock_guard lock(mutex_);
    // Only a fresh stream opens: a second call does nothing, and a closed or failed stream cannot
    // be opened again.
    if (status_ != StreamStatus::notOpen) return;
    status_ = StreamStatus::opening;
  }
  Result<void> opened = source_->open();
  const std::lock_guard lock(mutex_);
  if (status_ != StreamStatus::opening) return;  // closed meanwhile
  if (opened.isSuccess()) {
    status_ = StreamStatus::open;
  } else {
    status_ = StreamStatus::error;
    error_ = *opened.failure();
  }
}

void InputStream::close() {
  {
    const std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::closed) return;
    // Set before the source is closed, so a read or open still running finds the new status and
    // leaves it alone. The source's close() is what wakes a read blocked in a bound pair.
    status_ = StreamStatus::closed;
  }
  source_->close();
}

std::ptrdiff_t InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  {
    const std::lock_guard lock(mutex_);
    // The end is remembered, so later reads return 0 without asking the source. While one read
    // runs, the status is reading and a second one gets -1.
    if (status_ == StreamStatus::atEnd) return 0;
    if (status_ != StreamStatus::open) return -1;
    status_ = StreamStatus::reading;
  }
  // Answered without calling the source, whose 0 would be taken for the end of the data.
  if (maxLength == 0) {
    const std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::reading) status_ = StreamStatus::open;
    return 0;
  }
  Result<std::size_t> result = source_->read(buffer, maxLength);
  const std::lock_guard lock(mutex_);
  // close() may have come in during the source's read. Bytes already fetched are still returned,
  // but the status stays closed, and a failure is then not recorded, as closing may have caused
  // it.
  const bool closedMeanwhile = status_ != StreamStatus::reading;
  if (result.isFailure()) {
    if (!closedMeanwhile) {
      status_ = StreamStatus::error;
      error_ = *result.failure();
    }
    return -1;
  }
  const std::size_t n = *result.success();
  if (!closedMeanwhile) status_ = n == 0 ? StreamStatus::atEnd : StreamStatus::open;
  return static_cast<std::ptrdiff_t>(n);
}

bool InputStream::hasBytesAvailable() const {
  {
    const std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::open && status_ != StreamStatus::reading) return false;
  }
  return source_->hasBytesAvailable();
}

Result<std::vector<std::uint8_t>> InputStream::readAll() {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const std::ptrdiff_t n = read(chunk.data(), chunk.size());
    if (n == 0) return success(std::move(all));
    // streamError() can be empty, for instance when the stream was never opened, hence EBADF as a
    // substitute. Bytes gathered before the failure are dropped.
    if (n < 0) return failure(streamError().value_or(notOpenError()));
    all.insert(all.end(), chunk.begin(), chunk.begin() + n);
  }
}

// OutputStream ----------------------------------------------------------------

OutputStream::OutputStream() : sink_(std::make_unique<MemorySink>()) {}
OutputStream::OutputStream(const fs::path& file, bool append)
    : sink_(std::make_unique<FileSink>(file, append)) {}
OutputStream::OutputStream(std::unique_ptr<OutputStreamSink> sink) : sink_(std::move(sink)) {}
OutputStream::~OutputStream() {
  close();
}

std::shared_ptr<OutputStream> OutputStream::toMemory() {
  return std::make_shared<OutputStream>();
}
std::shared_ptr<OutputStream> OutputStream::toFile(const fs::path& file, bool append) {
  return std::make_shared<OutputStream>(file, append);
}

void OutputStream::open() {
  {
    const std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::notOpen) return;
    status_ = StreamStatus::opening;
  }
  Result<void> opened = sink_->open();
  const std::lock_guard lock(mutex_);
  if (status_ != StreamStatus::opening) return;
  if (opened.isSuccess()) {
    status_ = StreamStatus::open;
  } else {
    status_ = StreamStatus::error;
    error_ = *opened.failure();
  }
}

void OutputStream::close() {
  {
    const std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::closed) return;
    status_ = StreamStatus::closed;
  }
  sink_->close();
}

std::ptrdiff_t OutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  {
    const std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::open) return -1;
    // Tested after the status, so an empty write still returns -1 on a stream that is not open;
    // the sink is not called.
    if (length == 0) return 0;
    status_ = StreamStatus::writing;
  }
  Result<std::size_t> result = sink_->write(bytes, length);
  const std::lock_guard lock(mutex_);
  const bool closedMeanwhile = status_ != StreamStatus::writing;
  if (result.isFailure()) {
    if (!closedMeanwhile) {
      status_ = StreamStatus::error;
      error_ = *result.failure();
    }
    return -1;
  }
  if (!closedMeanwhile) status_ = StreamStatus::open;
  return static_cast<std::ptrdiff_t>(*result.success());
}

bool OutputStream::writeAll(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const std::ptrdiff_t n = write(bytes, length);
    // A count of 0 also stops the loop, which would otherwise spin without progress. After false
    // some bytes may have been written, and how many is not reported.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputStream::hasSpaceAvailable() const {
  {
    const std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::open && status_ != StreamStatus::writing) return false;
  }
  return sink_->hasSpaceAvailable();
}

std::optional<std::vector<std::uint8_t>> OutputStream::data() const {
  return sink_->writtenData();
}

// Bound pair ------------------------------------------------------------------

BoundStreamPair makeBoundStreamPair(std::size_t bufferSize) {
  // Each end holds a share of the buffer, so it lives until the later of the two is destroyed, and
  // an end may outlive its partner.
  auto buffer = std::make_shared<BoundBuffer>(bufferSize);
  return {std::make_shared<InputStream>(std::make_unique<BoundSource>(buffer)),
          std::make_shared<OutputStream>(std::make_unique<BoundSink>(buffer))};
}

}  // namespace platform
