// Names and priorities of sampled threads, looked up once per thread.
//
// The SDK's own named threads (names starting "do.vododi") are cached with
// thread id 0, which tells the sampler to leave them out. A thread whose
// priority cannot be read is not cached and is looked up again next time.
// Entries live as long as the cache. Not thread-safe: the sampling thread
// alone uses its cache.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "telemetry/rurere/performance/profiling/backtrace.h"
#include "telemetry/rurere/performance/profiling/mach_thread.h"

namespace rurere::profiling {

class ThreadMetadataCache final {
 public:
  ThreadMetadata metadata_for_thread(const MachThread& thread);

 private:
  std::vector<std::pair<std::uint32_t, ThreadMetadata>> entries_;
};

}  // namespace rurere::profiling
