// ReceivedBody: a data request's response body while it arrives chunk by
// chunk, and once it is lent out whole.
//
// The body is held once. With an announced length it goes into one buffer of
// that size. Without one, a single buffer that regrows would briefly hold the
// body twice at each regrowth (up to twice its size at the peak); so only the
// first bytes go into a growing buffer, and the rest into blocks mapped on
// their own, joined once into an exactly sized buffer when the body is first
// asked for. Each block is unmapped as soon as it has been copied, which gives
// its pages back whatever the allocator's thresholds are, so the join holds
// little more than the body.
//
// Lending hands the buffer out shared; a lent buffer never changes again:
// bytes that arrive later are kept apart, and the next lending joins a new
// buffer. Not synchronised: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/core/shared_bytes.h"

namespace pneumatic {

class ReceivedBody final {
 public:
  // Up to this many bytes, a body without an announced length grows in one
  // buffer (a small body costs no mapping).
  static constexpr std::size_t kContiguousLimit = std::size_t{1} << 20;
  // The size of each block beyond that.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  ReceivedBody();
  ~ReceivedBody();
  ReceivedBody(ReceivedBody&&) noexcept;
  ReceivedBody& operator=(ReceivedBody&&) noexcept;

  // True once a chunk arrived (an empty chunk too).
  bool hasValue() const { return head_ != nullptr; }
  std::size_t size() const;
  // `announcedLength`: the room made with the first chunk (0: unknown).
  void append(const Bytes& chunk, std::size_t announcedLength);
  // The body received so far, whole; null before the first chunk.
  std::shared_ptr<const Bytes> lend();
  // Back to no body (before a retry). Lent buffers stay with their holders.
  void reset();

 private:
  class Block;
  void appendToBlocks(const std::uint8_t* bytes, std::size_t count);

  std::shared_ptr<Bytes> head_;
  std::vector<Block> blocks_;
  std::size_t blockBytes_ = 0;
  bool lent_ = false;
};

}  // namespace pneumatic
