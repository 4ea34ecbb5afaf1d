/*
 * Holds the process-wide map from name to class and, per class, a table from selector to
 * implementation, all guarded by one reader/writer lock. A lookup walks from the class up its
 * superclass chain and hands back a copy of the slot, so the method itself runs with the lock
 * released. That lets a running method look up, call or hook other methods without deadlock.
 * Replacing a slot returns the old implementation, which is how hooks chain.
 */
#include "platform/runtime/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <shared_mutex>

#include "platform/runtime/no_destructor.h"

namespace platform::runtime {
namespace {

// Classes live for the whole process, also while other static objects are
// destroyed at exit and threads still call methods: these are never destroyed.
using platform::NoDestructor;

// One lock for the registry and every class's method table: hooks are
// installed rarely and looked up often, so readers share it.
std::shared_mutex& registryMutex() {
  static NoDestructor<std::shared_mutex> mutex;
  return mutex.get();
}

// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string. Access the map only with registryMutex() held.
std::map<std::string, std::unique_ptr<Class>, std::less<>>& classes() {
  static NoDestructor<std::map<std::string, std::unique_ptr<Class>, std::less<>>> map;
  return map.get();
}

}  // namespace

struct Class::Methods {
  std::map<std::string, Implementation, std::less<>> table;
};

Class::Class(std::string name, Class* superclass)
    : name_(std::move(name)), superclass_(superclass), methods_(std::make_unique<Methods>()) {}

bool Class::isSubclassOf(const Class& other) const {
  // The walk starts at the class itself, so a class counts as a subclass of itself.
  for (const Class* c = this; c; c = c->superclass_) {
    if (c == &other) return true;
  }
  return false;
}

std::optional<Implementation> Class::implementation(std::string_view selector) const {
  std::shared_lock lock(registryMutex());
  for (const Class* c = this; c; c = c->superclass_) {
    const auto it = c->methods_->table.find(selector);
    // Returning a copy shares ownership of the callable: a hook that replaces this slot a moment
    // later cannot destroy the function the caller is about to run.
    if (it != c->methods_->table.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<Implementation> Class::ownImplementation(std::string_view selector) const {
  std::shared_lock lock(registryMutex());
  const auto it = methods_->table.find(selector);
  if (it == methods_->table.end()) return std::nullopt;
  return it->second;
}

bool Class::addMethod(std::string_view selector, Implementation implementation) {
  std::unique_lock lock(registryMutex());
  // emplace leaves an existing entry alone. Only the class's own table counts, so adding a method
  // that is merely inherited succeeds and overrides it.
  return methods_->table.emplace(std::string(selector), std::move(implementation)).second;
}

std::optional<Implementation> Class::replaceMethod(std::string_view selector,
                                                   Implementation implementation) {
  // One exclusive lock spans the read and the write, so concurrent hooks form a chain: with A in
  // the slot, the hook that installs B gets A, and the next one, installing C, gets B. Neither is
  // lost.
  std::unique_lock lock(registryMutex());
  const auto it = methods_->table.find(selector);
  if (it == methods_->table.end()) {
    // The new entry now shadows the superclass's method for this class and for subclasses that
    // inherit through it. With nothing returned, a hook has to look to the superclass for the code
    // it covers.
    methods_->table.emplace(std::string(selector), std::move(implementation));
    return std::nullopt;
  }
  std::optional<Implementation> previous = std::move(it->second);
  it->second = std::move(implementation);
  return previous;
}

std::vector<std::string> Class::ownSelectors() const {
  std::shared_lock lock(registryMutex());
  std::vector<std::string> out;
  for (const auto& [selector, implementation] : methods_->table) out.push_back(selector);
  return out;
}

Class& registerClass(std::string_view name, Class* superclass) {
  // Exclusive from the search to the insertion, so two threads registering the same name get the
  // same class.
  std::unique_lock lock(registryMutex());
  auto& map = classes();
  const auto it = map.find(name);
  if (it != map.end()) {
    // Superclasses are compared by pointer. Leaving the argument out on a repeat call means null,
    // which clashes if the class was registered with a superclass.
    if (it->second->superclass() != superclass) {
      std::fprintf(stderr, "Class %.*s registered again with another superclass\n",
                   static_cast<int>(name.size()), name.data());
      std::abort();
    }
    return *it->second;
  }
  auto cls = std::make_unique<Class>(std::string(name), superclass);
  // Taken before the pointer is moved into the map. The unique_ptr keeps the Class at a fixed
  // address, so the reference stays valid as the map grows.
  Class& ref = *cls;
  map.emplace(std::string(name), std::move(cls));
  return ref;
}

Class* lookUpClass(std::string_view name) {
  std::shared_lock lock(registryMutex());
  const auto it = classes().find(name);
  return it == classes().end() ? nullptr : it->second.get();
}

std::vector<Class*> allClasses() {
  std::shared_lock lock(registryMutex());
  std::vector<Class*> out;
  for (const auto& [name, cls] : classes()) out.push_back(cls.get());
  return out;
}

void fatalMissingMethod(const Class& cls, std::string_view selector) {
  // A string_view need not end in a null byte, hence the explicit length for the selector.
  std::fprintf(stderr, "-[%s %.*s]: unrecognized selector or signature\n", cls.name().c_str(),
               static_cast<int>(selector.size()), selector.data());
  std::abort();
}

}  // namespace platform::runtime
