// Internal: coalescing mailboxes between the transfer thread and the delegate
// queue. The transfer thread adds; at most one delivery block is queued at a
// time and takes everything added until it runs, so a fast transfer does not
// flood the delegate queue, and order with later events is kept (they are
// queued after the block).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {
class URLSession;
class URLSessionDelegate;
}  // namespace platform

namespace platform::detail {

// Work for the delegate queue: (session, delegate or nullptr).
using DelegateBlock = std::function<void(URLSession&, URLSessionDelegate*)>;

class Transfer;
class TransferEngine;

// The response question of a data task. When the transfer ends before the
// delegate has answered, it leaves what is still to be delivered here, for
// either answer, and the answer delivers it straight from the delegate's
// side: the transfer thread is not needed any more.
struct ResponseGate {
  // Where an answer goes while the transfer still runs (as an engine
  // command); the first answer is the one taken.
  std::weak_ptr<Transfer> transfer;
  std::weak_ptr<TransferEngine> engine;
  std::mutex mutex;
  bool answered = false;
  URLSessionResponseDisposition disposition = URLSessionResponseDisposition::allow;
  bool ready = false;
  std::vector<DelegateBlock> allowPackage;
  // What the completion for a cancel answer is made of; it is only made
  // (cancelledPackage()) when that is the answer.
  std::shared_ptr<URLSessionTask> task;
  std::shared_ptr<const URLSessionTaskMetrics> metrics;
  std::optional<URL> url;
  // While the delegate's response call runs: a package that its answer
  // releases waits here and follows when the call has returned.
  bool inDelegateCall = false;
  std::vector<DelegateBlock> afterCall;
};

// The completion of a data task whose response question was answered with
// cancel after its transfer had ended: the metrics, then the cancellation.
std::vector<DelegateBlock> cancelledPackage(std::shared_ptr<URLSessionTask> task,
                                            std::shared_ptr<const URLSessionTaskMetrics> metrics,
                                            std::optional<URL> url);

// Appends raw bytes to a byte vector. Going through the vector's own element
// type lets the copy be one memcpy rather than an element loop.
inline void appendBytes(Bytes& to, const char* data, std::size_t length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  to.insert(to.end(), bytes, bytes + length);
}

// Body chunks are kept as they came (one copy each, no regrowing buffer).
// Delivered chunks come back emptied, with their storage, and the next ones
// are copied into them: a long body then costs no allocation (nor fresh
// pages) per chunk.
struct DataOutbox {
  // The chunks taken for one delivery. Each one's storage comes back as soon
  // as it has been delivered (done()): the transfer reads on while a batch is
  // delivered, and storage held to the end of a batch would let as much
  // again as the receive window be allocated at once.
  class Batch {
   public:
    Batch(DataOutbox* owner, std::vector<Bytes> chunks)
        : owner_(owner), chunks_(std::move(chunks)) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { owner_->recycle(chunks_); }
    std::size_t size() const { return chunks_.size(); }
    const Bytes& operator[](std::size_t i) const { return chunks_[i]; }
    // Chunk `i` has been delivered; its storage goes back now.
    void done(std::size_t i) { owner_->recycle(chunks_[i]); }

   private:
    DataOutbox* owner_;
    std::vector<Bytes> chunks_;
  };

  // libcurl hands a body on in pieces of at most 16 KB, however large its
  // reads: pieces that arrive before the delivery runs join the last chunk
  // up to this size, so the delegate gets one call per read, not sixteen.
  static constexpr std::size_t kChunkTarget = 256 * 1024;
  // Storage kept for reuse: up to as much as the receive window lets be in
  // flight, in chunks no larger than libcurl's reads. A chunk is only made
  // when no spare is left, so what the chunks take together stays at the
  // most that was ever in flight at once, and the heap is not churned.
  static constexpr std::size_t kSpareBytes = 8 << 20;
  static constexpr std::size_t kSpareCapacity = 1 << 20;

  std::mutex mutex;
  std::vector<Bytes> pending;
  std::vector<Bytes> spare;
  std::size_t spareBytes = 0;  // the spares' capacity
  bool scheduled = false;

  // True when the caller must queue a delivery block. `expected` is the
  // length the body is announced with (-1: unknown): a short body gets a
  // chunk of its own size, not one of kChunkTarget.
  bool add(const char* data, std::size_t length, std::int64_t expected = -1) {
    {
      std::lock_guard lock(mutex);
      if (!pending.empty() && pending.back().size() + length <= kChunkTarget) {
        appendBytes(pending.back(), data, length);
        return false;  // a delivery is queued for what is pending
      }
    }
    Bytes chunk;
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        chunk = std::move(spare.back());
        spare.pop_back();
        spareBytes -= chunk.capacity();
      }
    }
    if (chunk.capacity() == 0 && length < kChunkTarget) {
      const bool known = expected > 0 && static_cast<std::uint64_t>(expected) < kChunkTarget;
      chunk.reserve(known ? std::max(length, static_cast<std::size_t>(expected)) : kChunkTarget);
    }
    appendBytes(chunk, data, length);
    std::lock_guard lock(mutex);
    pending.push_back(std::move(chunk));
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  // The same for bytes the caller is done with: with nothing pending to
  // join them, they become the chunk as they are, without a copy.
  bool add(Bytes&& bytes) {
    std::lock_guard lock(mutex);
    if (!pending.empty() && pending.back().size() + bytes.size() <= kChunkTarget) {
      appendBytes(pending.back(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return false;
    }
    pending.push_back(std::move(bytes));
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  Batch take() {
    std::vector<Bytes> out;
    {
      std::lock_guard lock(mutex);
      scheduled = false;
      out.swap(pending);
    }
    return Batch(this, std::move(out));
  }
  // Takes back the storage of a delivered chunk (the chunk is left empty).
  void recycle(Bytes& chunk) {
    if (chunk.capacity() == 0) return;
    Bytes dropped;
    {
      std::lock_guard lock(mutex);
      if (chunk.capacity() <= kSpareCapacity && spareBytes + chunk.capacity() <= kSpareBytes) {
        chunk.clear();
        spareBytes += chunk.capacity();
        spare.push_back(std::move(chunk));
        return;
      }
      dropped.swap(chunk);
    }
  }
  void recycle(std::vector<Bytes>& chunks) {
    for (auto& chunk : chunks) recycle(chunk);
    // The list itself comes back too: it was made on the transfer thread,
    // and is best freed (or reused) there.
    std::lock_guard lock(mutex);
    if (pending.empty() && pending.capacity() == 0) {
      chunks.clear();
      pending.swap(chunks);
    }
  }
};

struct ProgressOutbox {
  std::mutex mutex;
  std::int64_t delta = 0;
  std::int64_t total = 0;
  std::int64_t expected = -1;
  bool scheduled = false;

  bool add(std::int64_t bytes, std::int64_t newTotal, std::int64_t newExpected) {
    std::lock_guard lock(mutex);
    delta += bytes;
    total = newTotal;
    expected = newExpected;
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  struct Snapshot {
    std::int64_t delta, total, expected;
  };
  Snapshot take() {
    std::lock_guard lock(mutex);
    scheduled = false;
    Snapshot s{delta, total, expected};
    delta = 0;
    return s;
  }
};

}  // namespace platform::detail
