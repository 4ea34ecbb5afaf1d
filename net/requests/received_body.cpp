#include "net/requests/received_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace pneumatic {

namespace {

// Commits the pages of bytes [committed, end) of the memory at `base`, and on
// up to kCommitStep past `committed` but never past `limit` (the end of the
// allocation); returns how far the pages are committed now. The range is
// rounded out to whole pages, each of which holds bytes of the allocation.
// Best effort: where the kernel does not, the writes fault the pages in.
std::size_t commitAhead(const std::uint8_t* base, std::size_t committed, std::size_t end,
                        std::size_t limit) {
  if (end <= committed) return committed;
  const std::size_t to = std::min(limit, std::max(end, committed + ReceivedBody::kCommitStep));
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(base + committed) & ~(page - 1);
  const auto upto = (reinterpret_cast<std::uintptr_t>(base + to) + page - 1) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  madvise(reinterpret_cast<void*>(from), upto - from, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)upto;
#endif
  return to;
}

}  // namespace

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
      : bytes_(std::exchange(other.bytes_, nullptr)),
        used_(std::exchange(other.used_, 0)),
        committed_(std::exchange(other.committed_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, nullptr);
      used_ = std::exchange(other.used_, 0);
      committed_ = std::exchange(other.committed_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::size_t room() const { return kBlockSize - used_; }
  void write(const std::uint8_t* bytes, std::size_t count) {
    committed_ = commitAhead(bytes_, committed_, used_ + count, kBlockSize);
    std::memcpy(bytes_ + used_, bytes, count);
    used_ += count;
  }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + used_; }
  void release() {
    if (bytes_) munmap(bytes_, kBlockSize);
    bytes_ = nullptr;
    used_ = 0;
    committed_ = 0;
  }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t used_ = 0;
  std::size_t committed_ = 0;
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
    headCommitted_ = 0;
    head_->reserve(provesAnnounced(chunk.size())
                       ? announced_
                       : std::max(std::min(announced_, kContiguousLimit), chunk.size()));
  }
  const std::size_t grown = size() + chunk.size();
  const bool fitsHead =
      blocks_.empty() && !lent_ && (grown <= head_->capacity() || grown <= kContiguousLimit);
  if (fitsHead) {
    appendToHead(chunk.data(), chunk.size());
  } else if (provesAnnounced(grown)) {
    gather(announced_);
    appendToHead(chunk.data(), chunk.size());
  } else {
    appendToBlocks(chunk.data(), chunk.size());
  }
}

void ReceivedBody::appendToHead(const std::uint8_t* bytes, std::size_t count) {
  // A small buffer comes from the heap's pages, mostly committed already.
  if (head_->capacity() > kContiguousLimit) {
    headCommitted_ =
        commitAhead(head_->data(), headCommitted_, head_->size() + count, head_->capacity());
  }
  head_->insert(head_->end(), bytes, bytes + count);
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
  auto previous = std::exchange(head_, std::move(gathered));
  headCommitted_ = 0;
  appendToHead(previous->data(), previous->size());
  previous.reset();
  for (auto& block : blocks_) {
    appendToHead(block.begin(), static_cast<std::size_t>(block.end() - block.begin()));
    block.release();
  }
  blocks_.clear();
  blockBytes_ = 0;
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
  headCommitted_ = 0;
  blocks_.clear();
  blockBytes_ = 0;
  announced_ = 0;
  lent_ = false;
}

}  // namespace pneumatic
