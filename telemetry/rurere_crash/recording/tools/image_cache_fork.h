// The image cache's lock, and what becomes of it and of the cache's other
// state in a child of fork(): the child has only the thread that forked,
// so whatever the parent's other threads held at the fork must not hold the
// child up.
#pragma once

namespace rurere::crash::image_cache {

// Guards tail, appends, unlinks, scans, frees and the turns given out. Held
// only around our own code, the loader's dl_iterate_phdr and the allocator,
// never around a callback: a fork handler takes it (image_cache_fork.cpp),
// and a thread holding it must never wait for anything the forking thread
// may hold.
class CacheLock final {
 public:
  CacheLock();
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

}  // namespace rurere::crash::image_cache
