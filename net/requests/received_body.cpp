#include "net/requests/received_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace pneumatic {

// Anonymous memory of kBlockSize bytes, filled from the front. Pages are
// only committed as they are written.
class ReceivedBody::Block final {
 public:
  Block() {
    void* memory =
        mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<std::uint8_t*>(memory);
  }
  ~Block() { release(); }
  Block(Block&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), used_(std::exchange(other.used_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, nullptr);
      used_ = std::exchange(other.used_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::size_t room() const { return kBlockSize - used_; }
  void write(const std::uint8_t* bytes, std::size_t count) {
    std::memcpy(bytes_ + used_, bytes, count);
    used_ += count;
  }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + used_; }
  void release() {
    if (bytes_) munmap(bytes_, kBlockSize);
    bytes_ = nullptr;
    used_ = 0;
  }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t used_ = 0;
};

ReceivedBody::ReceivedBody() = default;
ReceivedBody::~ReceivedBody() = default;
ReceivedBody::ReceivedBody(ReceivedBody&&) noexcept = default;
ReceivedBody& ReceivedBody::operator=(ReceivedBody&&) noexcept = default;

std::size_t ReceivedBody::size() const {
  return (head_ ? head_->size() : 0) + blockBytes_;
}

void ReceivedBody::append(const Bytes& chunk, std::size_t announcedLength) {
  if (!head_) {
    head_ = std::make_shared<Bytes>();
    head_->reserve(std::max(std::min(announcedLength, kContiguousLimit), chunk.size()));
  }
  const std::size_t grown = head_->size() + chunk.size();
  const bool fitsHead =
      blocks_.empty() && !lent_ && (grown <= head_->capacity() || grown <= kContiguousLimit);
  if (fitsHead) {
    head_->insert(head_->end(), chunk.begin(), chunk.end());
  } else {
    appendToBlocks(chunk.data(), chunk.size());
  }
}

void ReceivedBody::appendToBlocks(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    if (blocks_.empty() || blocks_.back().room() == 0) blocks_.emplace_back();
    const std::size_t part = std::min(count, blocks_.back().room());
    blocks_.back().write(bytes, part);
    blockBytes_ += part;
    bytes += part;
    count -= part;
  }
}

std::shared_ptr<const Bytes> ReceivedBody::lend() {
  if (!head_) return nullptr;
  if (!blocks_.empty()) {
    // Reserved, not sized: the new buffer's pages are committed only as the
    // blocks are copied in, and each block goes as soon as it is copied.
    auto joined = std::make_shared<Bytes>();
    joined->reserve(size());
    joined->insert(joined->end(), head_->begin(), head_->end());
    head_.reset();
    for (auto& block : blocks_) {
      joined->insert(joined->end(), block.begin(), block.end());
      block.release();
    }
    blocks_.clear();
    blockBytes_ = 0;
    head_ = std::move(joined);
  }
  lent_ = true;
  return head_;
}

void ReceivedBody::reset() {
  head_.reset();
  blocks_.clear();
  blockBytes_ = 0;
  lent_ = false;
}

}  // namespace pneumatic
