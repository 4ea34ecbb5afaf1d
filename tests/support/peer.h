// What the fixtures that start real peers share: their error type, where the
// peer scripts live, and process-wide shared instances.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pexamo::test {

// A peer did not start. what() holds the reason and the peer's log.
class PeerStartError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws PeerStartError for `peer` with `reason` and the contents of `logFile`,
// after printing the same to stderr (where CTest's --output-on-failure shows it
// even when the exception is swallowed by a suite set-up).
[[noreturn]] void failPeerStart(std::string_view peer, std::string_view reason,
                                const std::filesystem::path& logFile);

// The folder tests/support in the source tree, where the peer scripts live.
std::filesystem::path supportSourceDir();

// The interpreter with Debian's Python packages; the first python3 in PATH may
// be another one.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// True on the process's initial thread (where a child may be tied to the life
// of the spawning thread without dying early).
bool onInitialThread();

// Holds one process-wide instance of a fixture: made on first use, kept until
// the process exits. A failed start is remembered and rethrown, so a broken
// peer costs one start-up timeout per test binary, not one per test. Thread-safe.
template <class T>
class SharedInstance final {
 public:
  std::shared_ptr<T> get(const std::function<std::shared_ptr<T>()>& make) {
    const std::lock_guard lock(mutex_);
    if (instance_) return instance_;
    if (failure_) std::rethrow_exception(failure_);
    try {
      instance_ = make();
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
    return instance_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> instance_;
  std::exception_ptr failure_;
};

}  // namespace pexamo::test
