/*
 * Keeps each thread's name and priority after the first successful read, so later ticks find them
 * by id in a list.
 */
#include "telemetry/rurere/performance/profiling/thread_metadata_cache.h"

#include <string_view>

namespace rurere::profiling {
namespace {
constexpr std::string_view kSDKThreadPrefix = "do.vododi";
}

ThreadMetadata ThreadMetadataCache::metadata_for_thread(const MachThread& thread) {
  for (const auto& [port, metadata] : entries_) {
    if (port == thread.port()) return metadata;
  }
  ThreadMetadata metadata{thread.port(), {}, thread.priority()};
  // Returned without being stored, so the next call reads the thread again.
  if (metadata.priority == -1) return metadata;
  std::string name = thread.name();
  if (name.starts_with(kSDKThreadPrefix)) {
    // The zero id makes enumerate_backtraces skip the thread, on later ticks without reading its
    // name.
    entries_.emplace_back(thread.port(), ThreadMetadata{0, {}, 0});
    return entries_.back().second;
  }
  if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
  metadata.name = std::move(name);
  entries_.emplace_back(thread.port(), metadata);
  return metadata;
}

}  // namespace rurere::profiling
