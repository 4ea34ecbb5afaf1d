// Internal: process-wide state that threads may still use while static
// objects are destroyed at exit, so it is never destroyed.
#pragma once

#include <new>

namespace platform::detail {

template <class T>
class NoDestructor {
 public:
  NoDestructor() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform::detail
