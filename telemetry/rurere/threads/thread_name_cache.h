// Names of this process's threads, read from /proc at most once a second per
// thread: a capture lists every thread's name, and reading each from /proc
// on every capture costs more than the rest of the capture.
//
// A name set since it was read shows up within a second (the calling
// thread's own name is always current). Thread-safe; one process-wide cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace rurere {

class RurereThreadNameCache final {
 public:
  static RurereThreadNameCache& shared();

  explicit RurereThreadNameCache(
      std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1));

  // Copies the name (zero-terminated, cut to the buffer) into `buffer`;
  // false when the thread is gone or the buffer holds fewer than 2 bytes.
  bool name(rurerecrash_thread_t thread, char* buffer, std::size_t length);

 private:
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point readAt;
  };

  std::chrono::steady_clock::duration maxAge_;
  std::mutex mutex_;
  std::unordered_map<rurerecrash_thread_t, Entry> entries_;
  std::chrono::steady_clock::time_point lastPrune_{};
};

}  // namespace rurere
