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

std::size_t ReceivedBody::reserved() const {
  return (head_ ? head_->capacity() : 0) + blocks_.size() * kBlockSize;
}

bool ReceivedBody::provesAnnounced(std::size_t received) const {
  return announced_ != 0 && received <= announced_ &&
         (announced_ <= kContiguousLimit || announced_ / kProofShare <= received);
}

void ReceivedBody::append(const Bytes& chunk, std::size_t announcedLength) {
  if (!head_) {
    announced_ = announcedLength;
    head_ = std::make_shared<Bytes>();
    head_->reserve(provesAnnounced(chunk.size())
                       ? announced_
                       : std::max(std::min(announced_, kContiguousLimit), chunk.size()));
  }
  const std::size_t grown = size() + chunk.size();
  const bool fitsHead =
      blocks_.empty() && !lent_ && (grown <= head_->capacity() || grown <= kContiguousLimit);
  if (fitsHead) {
    head_->insert(head_->end(), chunk.begin(), chunk.end());
  } else if (provesAnnounced(grown)) {
    gather(announced_);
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

void ReceivedBody::gather(std::size_t capacity) {
  // Reserved, not sized: the new buffer's pages are committed only as bytes
  // are written, and each block goes as soon as it is copied.
  auto gathered = std::make_shared<Bytes>();
  gathered->reserve(capacity);
  gathered->insert(gathered->end(), head_->begin(), head_->end());
  head_.reset();
  for (auto& block : blocks_) {
    gathered->insert(gathered->end(), block.begin(), block.end());
    block.release();
  }
  blocks_.clear();
  blockBytes_ = 0;
  head_ = std::move(gathered);
  lent_ = false;
}

std::shared_ptr<const Bytes> ReceivedBody::lend() {
  if (!head_) return nullptr;
  if (!blocks_.empty()) gather(size());
  lent_ = true;
  return head_;
}

void ReceivedBody::reset() {
  head_.reset();
  blocks_.clear();
  blockBytes_ = 0;
  announced_ = 0;
  lent_ = false;
}

}  // namespace pneumatic
