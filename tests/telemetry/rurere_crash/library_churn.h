// The two halves of a churn test: a child process opens and closes a library
// in a loop on a thread of its own (LibraryChurn) while its main thread looks
// at the library as the recorder does, then prints how often each kind of
// look went round as "name=count" words; the test runs the child and checks
// that it exited cleanly and that each count it names is above zero.
// Header only.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

namespace pexamo::test {

class LibraryChurn {
 public:
  // opened runs on the churning thread between each dlopen and its dlclose.
  LibraryChurn(const char* library, std::function<void(void* handle)> opened)
      : thread_([this, library, opened = std::move(opened)] {
          while (!stop_.load()) {
            void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
              std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
              failed_.store(true);
              return;
            }
            opened(handle);
            ::dlclose(handle);
            loads_.fetch_add(1);
          }
        }) {}
  ~LibraryChurn() { stop(); }
  LibraryChurn(const LibraryChurn&) = delete;
  LibraryChurn& operator=(const LibraryChurn&) = delete;

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long loads() const { return loads_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<long> loads_{0};
  std::thread thread_;  // last: starts once the counters exist
};

}  // namespace pexamo::test
