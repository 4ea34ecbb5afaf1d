/*
 * A byte queue under one mutex joins a writer to a stream reader. write() appends copied chunks
 * and wakes read(), which copies bytes out from the front and may hand back a drain handler to
 * run. Throughout, waiting_ equals the queued chunk sizes minus frontOffset_, the part of the
 * front chunk already read. Both ending flags, finished_ and readerClosed_, are never cleared.
 */
#include "net/requests/data_stream_input.h"

#include <algorithm>
#include <cstring>

namespace pneumatic {

namespace {

// The InputStream's source: reads and closes go to the pipe.
class PipeSource final : public platform::InputStreamSource {
 public:
  explicit PipeSource(std::shared_ptr<DataStreamPipe> pipe) : pipe_(std::move(pipe)) {}
  // A stream dropped without close() still releases a paused writer; after close() this call does
  // nothing.
  ~PipeSource() override { pipe_->closeReader(); }

  platform::Result<void> open() override { return platform::success(); }
  platform::Result<std::size_t> read(std::uint8_t* buffer, std::size_t maxLength) override {
    return pipe_->read(buffer, maxLength);
  }
  bool hasBytesAvailable() const override { return pipe_->hasBytesAvailable(); }
  void close() override { pipe_->closeReader(); }

 private:
  const std::shared_ptr<DataStreamPipe> pipe_;
};

}  // namespace

DataStreamPipe::DataStreamPipe(std::size_t highWaterMark)
    : highWaterMark_(std::max<std::size_t>(highWaterMark, 1)) {}

void DataStreamPipe::setDrainHandler(std::function<void()> handler) {
  const std::lock_guard lock(mutex_);
  drainHandler_ = std::move(handler);
}

bool DataStreamPipe::write(const Bytes& chunk) {
  const std::lock_guard lock(mutex_);
  if (finished_ || readerClosed_) return false;
  // An empty chunk is not queued and does not count as received bytes.
  if (chunk.empty()) return waiting_ > highWaterMark_;
  chunks_.push_back(chunk);
  waiting_ += chunk.size();
  receivedBytes_ = true;
  readable_.notify_all();
  if (waiting_ <= highWaterMark_) return false;
  drainWanted_ = true;
  return true;
}

void DataStreamPipe::finish(std::optional<platform::Error> error) {
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  error_ = std::move(error);
  readable_.notify_all();
}

bool DataStreamPipe::isFinished() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

bool DataStreamPipe::hasReceivedBytes() const {
  const std::lock_guard lock(mutex_);
  return receivedBytes_;
}

std::size_t DataStreamPipe::waitingBytes() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

std::shared_ptr<platform::InputStream> DataStreamPipe::makeInputStream() {
  return std::make_shared<platform::InputStream>(std::make_unique<PipeSource>(shared_from_this()));
}

platform::Result<std::size_t> DataStreamPipe::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return waiting_ > 0 || finished_ || readerClosed_; });
  if (waiting_ == 0) {
    // The error stays stored, so every later read fails too, unless the reader has closed its end.
    if (error_ && !readerClosed_) return platform::failure(*error_);
    return platform::success(std::size_t{0});
  }
  std::size_t copied = 0;
  while (copied < maxLength && !chunks_.empty()) {
    const Bytes& front = chunks_.front();
    // With chunks of 4 and 5 bytes and maxLength 6, this takes 4, then 2, leaving frontOffset_ at
    // 2 and waiting_ at 3.
    const std::size_t take = std::min(maxLength - copied, front.size() - frontOffset_);
    std::memcpy(buffer + copied, front.data() + frontOffset_, take);
    copied += take;
    frontOffset_ += take;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  waiting_ -= copied;
  auto drain = takeDueDrainHandler(lock);
  lock.unlock();
  if (drain) drain();
  return platform::success(copied);
}

bool DataStreamPipe::hasBytesAvailable() const {
  const std::lock_guard lock(mutex_);
  // The same condition ends the wait in read(), so an ended pipe counts as available: reading it
  // returns at once.
  return waiting_ > 0 || finished_ || readerClosed_;
}

void DataStreamPipe::closeReader() {
  std::unique_lock lock(mutex_);
  if (readerClosed_) return;
  readerClosed_ = true;
  chunks_.clear();
  frontOffset_ = 0;
  waiting_ = 0;
  readable_.notify_all();
  // With waiting_ now 0, any outstanding drain is due; without this a paused writer would stay
  // paused.
  auto drain = takeDueDrainHandler(lock);
  lock.unlock();
  if (drain) drain();
}

std::function<void()> DataStreamPipe::takeDueDrainHandler(std::unique_lock<std::mutex>&) {
  // With a mark of 10, 12 waiting bytes ask for a drain; at 6 it is not yet due, at 5 it is.
  if (!drainWanted_ || waiting_ > lowWaterMark()) return nullptr;
  drainWanted_ = false;
  return drainHandler_;
}

}  // namespace pneumatic
