// The base of objects whose methods can be hooked through the class registry.
//
// An object knows its registered class, carries associated values that other
// code attaches under a key of its own (strongly held, released with the
// object), and offers a recursive monitor for code that must act "under a lock
// on the object". Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::runtime {

class Class;

class Object {
 public:
  explicit Object(Class& cls) : class_(&cls) {}
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Class& objectClass() const { return *class_; }

  // Stores (or, with a null value, removes) the value under the key. Keys are
  // compared by address: use the address of a static of your own.
  void setAssociatedObject(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> associatedObject(const void* key) const;
  template <class T>
  std::shared_ptr<T> associated(const void* key) const {
    return std::static_pointer_cast<T>(associatedObject(key));
  }
  void removeAssociatedObjects();

  std::recursive_mutex& monitor() const { return monitor_; }

 private:
  Class* class_;
  mutable std::mutex associationsMutex_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> associations_;
  mutable std::recursive_mutex monitor_;
};

}  // namespace platform::runtime
