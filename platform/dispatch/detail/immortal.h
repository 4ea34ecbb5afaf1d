// Storage for process-wide singletons that worker threads may still use while
// the process exits: the object is built on first use and never destroyed.
#pragma once

#include <new>
#include <utility>

namespace platform::dispatch::detail {

// Holds one T for the rest of the process. Declare it as a function-local
// static; its destructor is trivial on purpose.
template <class T>
class Immortal final {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform::dispatch::detail
