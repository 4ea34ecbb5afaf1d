/*
 * Answers thread-name lookups from a mutex-guarded map and reads the name afresh when its entry is
 * missing or too old. The calling thread bypasses the map. The lock is not held during a fresh
 * read, so a slow one delays no other lookup; two threads may then read the same name, and the
 * later store wins.
 */
#include "telemetry/rurere/threads/thread_name_cache.h"

#include <sys/prctl.h>

#include <cstring>

namespace rurere {
namespace {

// Needs a length of at least 1, or length - 1 wraps around. "rurere-worker" into 8 bytes gives
// "rurere-" and the terminator.
bool copyOut(const std::string& name, char* buffer, std::size_t length) {
  const std::size_t n = std::min(name.size(), length - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return true;
}

}  // namespace

RurereThreadNameCache& RurereThreadNameCache::shared() {
  static auto* cache = new RurereThreadNameCache();  // never destroyed: used at exit
  return *cache;
}

RurereThreadNameCache::RurereThreadNameCache(std::chrono::steady_clock::duration maxAge)
    : maxAge_(maxAge) {}

bool RurereThreadNameCache::name(rurerecrash_thread_t thread, char* buffer, std::size_t length) {
  if (buffer == nullptr || length < 2) return false;
  if (thread == current_mach_thread()) {
    // The kernel writes at most 16 bytes here, terminator included.
    char own[17] = {};
    if (::prctl(PR_GET_NAME, own, 0, 0, 0) != 0) return false;
    return copyOut(own, buffer, length);
  }
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(thread);
        found != entries_.end() && now - found->second.readAt < maxAge_) {
      return copyOut(found->second.name, buffer, length);
    }
  }
  char read[64] = {};
  if (!mach_thread_name(thread, read, sizeof read)) {
    const std::lock_guard lock(mutex_);
    entries_.erase(thread);
    return false;
  }
  // The kernel ends the name with a newline.
  std::string name(read);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  const std::lock_guard lock(mutex_);
  // Entries of ended threads go when they are older than the age limit.
  if (now - lastPrune_ > 10 * maxAge_) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.readAt >= maxAge_; });
    lastPrune_ = now;
  }
  // The age counts from before the read, so an entry never passes for fresher than it is.
  entries_.insert_or_assign(thread, Entry{name, now});
  return copyOut(name, buffer, length);
}

}  // namespace rurere
