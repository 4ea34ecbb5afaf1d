/*
 * Keeps an object's associated values in a vector of key and value pairs, searched linearly under
 * associationsMutex_. Values that leave the table are moved into a local declared before the lock,
 * so they are destroyed after the mutex is released. That order matters because a value's
 * destructor may call back into the same object, and the mutex is not recursive.
 */
#include "platform/runtime/object.h"

#include <algorithm>

namespace platform::runtime {

Object::~Object() = default;

void Object::setAssociatedObject(const void* key, std::shared_ptr<void> value) {
  std::shared_ptr<void> released;  // destroyed outside the lock
  std::lock_guard lock(associationsMutex_);
  const auto it = std::find_if(associations_.begin(), associations_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it != associations_.end()) {
    released = std::move(it->second);
    if (value) {
      it->second = std::move(value);
    } else {
      associations_.erase(it);
    }
  } else if (value) {
    associations_.emplace_back(key, std::move(value));
  }
}

std::shared_ptr<void> Object::associatedObject(const void* key) const {
  std::lock_guard lock(associationsMutex_);
  const auto it = std::find_if(associations_.begin(), associations_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  // The pointer is copied under the lock, so the caller's value outlives a later replacement or
  // removal.
  return it == associations_.end() ? nullptr : it->second;
}

void Object::removeAssociatedObjects() {
  std::vector<std::pair<const void*, std::shared_ptr<void>>> released;
  std::lock_guard lock(associationsMutex_);
  released.swap(associations_);
}

}  // namespace platform::runtime
