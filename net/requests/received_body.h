// ReceivedBody: a data request's response body while it arrives chunk by
// chunk, and once it is lent out whole.
//
// The body is held once. A single buffer that regrows would briefly hold the
// body twice at each regrowth (up to twice its size at the peak); so only the
// first bytes go into one buffer, and the rest into blocks mapped on their
// own, joined once into an exactly sized buffer when the body is first asked
// for. Each block is unmapped as soon as it has been copied, which gives its
// pages back whatever the allocator's thresholds are, so the join holds
// little more than the body.
//
// An announced length sizes the first buffer, but only up to what a body
// without one grows it to: a server may announce far more than it sends, and
// memory must follow the bytes that arrive. A short body of known length
// thus still lands in one buffer of its exact size.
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
  // Up to this many bytes, a body grows in one buffer (a small body costs no
  // mapping); the most an announced length reserves.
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
  // `announcedLength`: the body's length as announced (0: unknown), which
  // sizes the first buffer up to kContiguousLimit.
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
