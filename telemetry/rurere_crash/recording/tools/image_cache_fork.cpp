#include "telemetry/rurere_crash/recording/tools/image_cache_fork.h"

#include <pthread.h>

#include <mutex>

#include "telemetry/rurere_crash/recording/tools/image_delivery.h"
#include "telemetry/rurere_crash/recording/tools/image_records.h"

namespace rurere::crash::image_cache {

namespace {

// The cache's lock (CacheLock), and whether the calling thread holds it.
std::mutex cacheMutex;
thread_local bool cacheHeldHere = false;

// fork(). cacheMutex is taken before the fork (unless the forking thread
// holds it already, as a signal handler interrupting our own code would), so
// that no other thread is inside a scan, an unlink or a free, nor inside
// dl_iterate_phdr for us, when the address space is copied: the child
// starts with a list in one piece and the lock free. The prepare handler runs before the C library
// takes its own locks for the fork, and the holders of cacheMutex wait for
// nothing but the loader's list lock and the allocator, which the forking
// thread does not hold there.
//
// In the child, the read sections counted are the forking thread's own
// (the others never end there), and the turns are renumbered: those of the
// parent's other threads, waiting or calling back, are void, and the
// forking thread's own turn, when it holds one (it forked from a callback),
// is served now.
thread_local bool lockedForForkHere = false;

void lockBeforeFork() {
  if (cacheHeldHere) return;
  cacheMutex.lock();
  lockedForForkHere = true;
}

void unlockInParent() {
  if (!lockedForForkHere) return;
  lockedForForkHere = false;
  cacheMutex.unlock();
}

void renewInChild() {
  // The forking thread holds the lock in the child too: it releases it, as
  // in the parent (a lock made anew would still be held in the eyes of a
  // lock checker, which saw it taken and never released).
  unlockInParent();
  renewSectionsInChild();
  renewTurnsInChild();
}

[[maybe_unused]] const bool forkHandlersSet =
    ::pthread_atfork(lockBeforeFork, unlockInParent, renewInChild) == 0;

}  // namespace

CacheLock::CacheLock() {
  cacheMutex.lock();
  cacheHeldHere = true;
}

CacheLock::~CacheLock() {
  cacheHeldHere = false;
  cacheMutex.unlock();
}

}  // namespace rurere::crash::image_cache
