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
// A join copies every byte once more and faults in a second set of pages,
// which for a large body takes about as long again as receiving it. A body
// of announced length avoids it by going into one buffer of that length,
// but a server may announce far more than it sends, and memory must follow
// the bytes that arrive. So the announced length is reserved only once the
// bytes prove it: at once when it is at most kContiguousLimit, otherwise
// when the bytes received reach 1/kProofShare of it. Until then the body
// grows as one without a length; at the proof, what arrived is copied into a
// buffer of the announced length (each block unmapped as it goes), and every
// later chunk is written there in place. Only the bytes before the proof are
// copied twice, and a liar makes a body reserve at most kProofShare times
// what it sent, or the first MiB. Bytes beyond the announced length go into
// blocks, as without a length.
//
// Fresh pages are the larger part of what a large body costs: each faults
// in on its own when first written. So the pages a write is about to fill
// are committed ahead of it in one call, kCommitStep at a time (a buffer of
// more than kContiguousLimit, and the blocks); what is committed stays
// within a step of the bytes written.
//
// Lending hands the buffer out shared; a lent buffer never changes again.
// Bytes that arrive later are kept apart, and the next lending joins a new
// buffer; but while the announced length holds and is proven, the next chunk
// starts a new buffer of that length from a copy of the lent one (the copy
// the next lending would have made) and the chunks after it are written in
// place. Not synchronised: the owner locks.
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
  // mapping); an announced length up to this is reserved with the first
  // chunk.
  static constexpr std::size_t kContiguousLimit = std::size_t{1} << 20;
  // The size of each block beyond that.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;
  // A larger announced length is reserved once the bytes received reach
  // 1/kProofShare of it. The bytes before the proof take pages of their own
  // before the buffer's, which costs about that share of the body's page
  // faults again (measured with bench_net_memory, where faulting in fresh
  // pages is most of the cost of a large body: at 1/8 the medians of 100 MiB
  // bodies reached 1.2 to 1.3 times raw libcurl's time, at 1/16 they stayed
  // within it). A liar makes a body reserve at most this many times what it
  // sent: address space, whose pages are committed only as written.
  static constexpr std::size_t kProofShare = 16;
  // Pages are committed ahead of the writes this many bytes at a time.
  static constexpr std::size_t kCommitStep = std::size_t{256} << 10;

  ReceivedBody();
  ~ReceivedBody();
  ReceivedBody(ReceivedBody&&) noexcept;
  ReceivedBody& operator=(ReceivedBody&&) noexcept;

  // True once a chunk arrived (an empty chunk too).
  bool hasValue() const { return head_ != nullptr; }
  std::size_t size() const;
  // The bytes held for the body, written or not: the buffer's capacity and
  // the blocks' whole size.
  std::size_t reserved() const;
  // `announcedLength`: the body's length as announced (0: unknown), taken
  // from the first chunk's call.
  void append(const Bytes& chunk, std::size_t announcedLength);
  // The body received so far, whole; null before the first chunk.
  std::shared_ptr<const Bytes> lend();
  // Back to no body (before a retry). Lent buffers stay with their holders.
  void reset();

 private:
  class Block;
  // True when a body of `received` bytes has proven its announced length.
  bool provesAnnounced(std::size_t received) const;
  void appendToBlocks(const std::uint8_t* bytes, std::size_t count);
  // Appends to the buffer, committing its pages ahead when it is large.
  void appendToHead(const std::uint8_t* bytes, std::size_t count);
  // Copies the buffer and the blocks into a new buffer of `capacity` bytes,
  // which becomes the (unlent) buffer.
  void gather(std::size_t capacity);

  std::shared_ptr<Bytes> head_;
  std::vector<Block> blocks_;
  std::size_t blockBytes_ = 0;
  // How far the buffer's pages are committed, from its start.
  std::size_t headCommitted_ = 0;
  std::size_t announced_ = 0;
  bool lent_ = false;
};

}  // namespace pneumatic
