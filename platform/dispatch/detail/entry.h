// What an enqueued entry is.
#pragma once

#include <memory>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

struct SyncGate;

// One unit of a queue's order: plain work, a work item, the turn of a caller
// of sync (the queue's owner waits while the caller runs its work), or the
// drain of a serial queue on its target. The drain needs no closure of its
// own: a queue hop then costs no allocation beyond the caller's work.
struct Entry {
  enum class Kind : unsigned char { work, item, gate, drain };

  Work work;
  // The work item, the sync gate, or the queue to drain (Queue::Impl, sharing
  // the queue's ownership), as `kind` tells.
  std::shared_ptr<void> ref;
  Kind kind = Kind::work;
  bool barrier = false;

  static Entry ofWork(Work work, bool barrier = false) {
    Entry entry;
    entry.work = std::move(work);
    entry.barrier = barrier;
    return entry;
  }
  static Entry ofItem(WorkItemPtr item) {
    Entry entry;
    entry.ref = std::move(item);
    entry.kind = Kind::item;
    return entry;
  }
  static Entry ofGate(std::shared_ptr<SyncGate> gate, bool barrier) {
    Entry entry;
    entry.ref = std::move(gate);
    entry.kind = Kind::gate;
    entry.barrier = barrier;
    return entry;
  }
  // `impl` belongs to `queue`, which the entry keeps alive.
  static Entry ofDrain(QueuePtr queue, Queue::Impl* impl) {
    Entry entry;
    entry.ref = std::shared_ptr<void>(std::move(queue), impl);
    entry.kind = Kind::drain;
    return entry;
  }
};

void runEntry(const Entry& entry);

}  // namespace platform::dispatch::detail
