// Helpers shared by the account library's tests.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/foundation/result.h"

namespace varnel::auth::test {

// Starts a callback-form operation with a completion and waits (up to a
// minute, so a lost completion fails instead of hanging) for its one call.
template <class T, class Start>
platform::Result<T> awaitResult(Start&& start) {
  auto promise = std::make_shared<std::promise<platform::Result<T>>>();
  auto future = promise->get_future();
  start([promise](platform::Result<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    throw std::runtime_error("the operation did not complete");
  }
  return future.get();
}

// True while some other open file description holds the file's lock.
inline bool isLockedElsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// The permission bits of a file or directory (not following a link).
inline mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return static_cast<mode_t>(-1);
  return info.st_mode & 07777;
}

// The typed error inside a failed result, or nullptr.
template <class E, class T>
const E* errorAs(const platform::Result<T>& result) {
  const platform::Error* error = result.failure();
  return error ? error->template as<E>() : nullptr;
}

}  // namespace varnel::auth::test
