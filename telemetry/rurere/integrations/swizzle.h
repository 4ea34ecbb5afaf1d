// RurereSwizzle: replaces methods of hookable classes (platform/runtime) at
// run time while keeping the replaced implementation callable, and guards
// against replacing one method of a class, or of a class tree, twice.
//
// A replacement is made by a factory that receives a RurereSwizzleInfo and
// returns the new implementation; the implementation calls through to the
// previous one with RurereSwizzleInfo::callOriginal (or
// getOriginalImplementation) at every call, so a method that was only
// inherited keeps following whatever its superclass runs at that moment.
//
// Classes recorded under a key live for the process. All functions are
// thread-safe: replacements are serialised on one process-wide lock, and the
// previous implementations are read and written under another.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"

namespace rurere {

enum class RurereSwizzleMode : int {
  // Replace every time; a key is optional.
  Always = 0,
  // Refuse when the class is already recorded under the key.
  OncePerClass = 1,
  // Refuse when the class or any of its superclasses is recorded under the key.
  OncePerClassAndSuperclasses = 2,
};

// What a replacement factory receives: the replaced selector and a way to
// reach the implementation that ran before. Immutable; any thread.
class RurereSwizzleInfo final {
 public:
  using ImpProvider = std::function<std::optional<platform::runtime::Implementation>()>;

  RurereSwizzleInfo(std::string selector, ImpProvider impProviderBlock)
      : selector_(std::move(selector)), impProviderBlock_(std::move(impProviderBlock)) {}

  const std::string& selector() const { return selector_; }

  // The implementation to call through to; nullopt (and a system-log line)
  // without a provider, nullopt when nothing up the class tree has one.
  std::optional<platform::runtime::Implementation> getOriginalImplementation() const;

  // Calls the previous implementation with the receiver and the arguments.
  // Fatal when there is none or its signature differs, like a call of a
  // method the class does not have.
  template <class R, class... Args>
  R callOriginal(platform::runtime::Object& receiver, Args... args) const {
    const auto original = getOriginalImplementation();
    const auto* function = original ? original->template as<R, Args...>() : nullptr;
    if (!function) platform::runtime::fatalMissingMethod(receiver.objectClass(), selector_);
    return (*function)(receiver, std::forward<Args>(args)...);
  }

 private:
  std::string selector_;
  ImpProvider impProviderBlock_;
};

class RurereSwizzle final {
 public:
  using ImpFactory = std::function<platform::runtime::Implementation(
      const std::shared_ptr<const RurereSwizzleInfo>& info)>;

  RurereSwizzle() = delete;

  // Replaces the class's method for the selector (which may be inherited)
  // with what the factory makes. Modes other than Always need a key (an
  // address of the caller's own); without one nothing is replaced and a
  // system-log line says so. The class is recorded under a given key in
  // every mode. True when the method was replaced.
  static bool swizzleInstanceMethod(std::string_view selector, platform::runtime::Class& cls,
                                    const ImpFactory& factory, RurereSwizzleMode mode,
                                    const void* key);
  // The same for a class method: a slot whose selector starts with '+', the
  // registry's convention for methods of the class itself. Always replaces.
  static bool swizzleClassMethod(std::string_view selector, platform::runtime::Class& cls,
                                 const ImpFactory& factory);

  // Undoes the latest replacement of the class's own method made here, so
  // that tests and tools can put a class back: the previous implementation
  // becomes the class's own again and the class leaves the key's record.
  // Refused (false) when the method was only inherited before (the registry
  // cannot drop a slot again), when the class's method is no longer the
  // replacement (someone replaced it since), or when nothing was replaced.
  static bool restoreInstanceMethod(std::string_view selector, platform::runtime::Class& cls,
                                    const void* key);

  // Whether the class is recorded under the key.
  static bool isClassSwizzled(const platform::runtime::Class& cls, const void* key);
};

// Writes a line to the SDK's log output whatever the log level, as the
// system log does for messages that must not be missed.
void rurere_system_log(std::string_view message);

}  // namespace rurere
