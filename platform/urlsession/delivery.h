// Internal: coalescing mailboxes between the transfer thread and the delegate
// queue. The transfer thread adds; at most one delivery block is queued at a
// time and takes everything added until it runs, so a fast transfer does not
// flood the delegate queue, and order with later events is kept (they are
// queued after the block).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {
class URLSession;
class URLSessionDelegate;
}  // namespace platform

namespace platform::detail {

// Work for the delegate queue: (session, delegate or nullptr).
using DelegateBlock = std::function<void(URLSession&, URLSessionDelegate*)>;

// The response question of a data task. When the transfer ends before the
// delegate has answered, it leaves what is still to be delivered here, for
// either answer, and the answer delivers it straight from the delegate's
// side: the transfer thread is not needed any more.
struct ResponseGate {
  std::mutex mutex;
  bool answered = false;
  URLSessionResponseDisposition disposition = URLSessionResponseDisposition::allow;
  bool ready = false;
  std::vector<DelegateBlock> allowPackage;
  std::vector<DelegateBlock> cancelPackage;
};

// Body chunks are kept as they came (one copy each, no regrowing buffer).
struct DataOutbox {
  std::mutex mutex;
  std::vector<Bytes> pending;
  bool scheduled = false;

  // True when the caller must queue a delivery block.
  bool add(const char* data, std::size_t length) {
    Bytes chunk(data, data + length);
    std::lock_guard lock(mutex);
    pending.push_back(std::move(chunk));
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex);
    scheduled = false;
    std::vector<Bytes> out;
    out.swap(pending);
    return out;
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
