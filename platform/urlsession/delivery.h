// Internal: coalescing mailboxes between the transfer thread and the delegate
// queue. The transfer thread adds; at most one delivery block is queued at a
// time and takes everything added until it runs, so a fast transfer does not
// flood the delegate queue, and order with later events is kept (they are
// queued after the block).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/urlsession/url_request.h"

namespace platform::detail {

struct DataOutbox {
  std::mutex mutex;
  Bytes pending;
  bool scheduled = false;

  // True when the caller must queue a delivery block.
  bool add(const char* data, std::size_t length) {
    std::lock_guard lock(mutex);
    pending.insert(pending.end(), data, data + length);
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  Bytes take() {
    std::lock_guard lock(mutex);
    scheduled = false;
    Bytes out;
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
