// A registry of hookable classes, so that instrumentation can replace methods
// of our own classes at run time and still call the code it replaced.
//
// Classes register once by name, with an optional superclass. Each hookable
// method of a class is a slot holding an Implementation: a type-erased callable
// whose first parameter is the receiver (Object&), followed by the method's own
// arguments. A method call looks the slot up (the class's own, else the nearest
// superclass's) and calls it; a hook installs itself with replaceMethod(),
// keeping the previous implementation to call through. Classes are never
// unregistered and live for the whole process. Everything here is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace platform::runtime {

class Object;

// A callable of one signature, shared and immutable; cheap to copy.
class Implementation final {
 public:
  template <class R, class... Args>
  static Implementation make(std::function<R(Object&, Args...)> function) {
    using F = std::function<R(Object&, Args...)>;
    return Implementation(std::make_shared<const F>(std::move(function)), typeid(F));
  }

  // The callable when it has exactly this signature, else nullptr.
  template <class R, class... Args>
  const std::function<R(Object&, Args...)>* as() const {
    using F = std::function<R(Object&, Args...)>;
    return type_ == std::type_index(typeid(F)) ? static_cast<const F*>(function_.get()) : nullptr;
  }

  // Same callable object (not the same behaviour).
  bool operator==(const Implementation& other) const { return function_ == other.function_; }

 private:
  Implementation(std::shared_ptr<const void> function, std::type_index type)
      : function_(std::move(function)), type_(type) {}
  std::shared_ptr<const void> function_;
  std::type_index type_;
};

class Class final {
 public:
  const std::string& name() const { return name_; }
  Class* superclass() const { return superclass_; }
  bool isSubclassOf(const Class& other) const;

  // The implementation a call would run: the class's own, else inherited.
  std::optional<Implementation> implementation(std::string_view selector) const;
  // The class's own implementation only.
  std::optional<Implementation> ownImplementation(std::string_view selector) const;
  bool respondsTo(std::string_view selector) const { return implementation(selector).has_value(); }
  // Adds a method the class does not define itself; false when it already does.
  bool addMethod(std::string_view selector, Implementation implementation);
  // Installs `implementation` as the class's own and returns the class's own
  // previous one; none when the method was only inherited (or missing).
  std::optional<Implementation> replaceMethod(std::string_view selector,
                                              Implementation implementation);
  // The selectors the class defines itself.
  std::vector<std::string> ownSelectors() const;

  Class(std::string name, Class* superclass);
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  struct Methods;

 private:
  std::string name_;
  Class* superclass_;
  std::unique_ptr<Methods> methods_;
};

// Registers a class, or returns the one already registered under the name
// (whose superclass must then be the same; a clash is a fatal error).
Class& registerClass(std::string_view name, Class* superclass = nullptr);
Class* lookUpClass(std::string_view name);
std::vector<Class*> allClasses();

// Calls the method on an object through its class's current implementation.
// Fatal when the class has no such method or the signature differs.
template <class R, class... Args>
R send(Object& receiver, std::string_view selector, Args... args);

[[noreturn]] void fatalMissingMethod(const Class& cls, std::string_view selector);

}  // namespace platform::runtime

#include "platform/runtime/object.h"

namespace platform::runtime {

template <class R, class... Args>
R send(Object& receiver, std::string_view selector, Args... args) {
  const auto implementation = receiver.objectClass().implementation(selector);
  if (!implementation) fatalMissingMethod(receiver.objectClass(), selector);
  const auto* function = implementation->template as<R, Args...>();
  if (!function) fatalMissingMethod(receiver.objectClass(), selector);
  return (*function)(receiver, std::forward<Args>(args)...);
}

}  // namespace platform::runtime
