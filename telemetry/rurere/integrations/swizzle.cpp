/*
 * Replaces methods of runtime classes while letting each replacement reach what it replaced. A
 * factory receives a RurereSwizzleInfo whose provider finds the previous implementation at call
 * time, and the replacement it returns is then put into the class. One process-wide state records
 * which classes were replaced under which key, to refuse repeats, and keeps a history per class
 * and method, from which the latest replacement can be undone. A recursive monitor orders whole
 * replacements; a second, briefly held mutex guards the slots that the providers read.
 */
#include "telemetry/rurere/integrations/swizzle.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

using platform::runtime::Class;
using platform::runtime::Implementation;

// Where a replacement finds the implementation it replaced: the class's own
// previous one, or empty while the method was only inherited (or while the
// replacement is being installed).
struct PreviousSlot {
  std::optional<Implementation> implementation;
};

struct Replacement {
  Implementation replacement;
  std::optional<Implementation> previous;
};

// Every member is read and written with monitor held.
struct SwizzleState {
  // Held for a whole replacement, so that two never interleave; recursive so
  // that a factory may itself replace another method.
  std::recursive_mutex monitor;
  // Keys are compared by address only, so callers must pass the same pointer each time to be
  // recognised.
  std::map<const void*, std::set<const Class*>> classesByKey;
  // Replacements made here, latest last, for restoreInstanceMethod.
  std::map<std::pair<const Class*, std::string>, std::vector<Replacement>> history;
};

SwizzleState& state() {
  static platform::NoDestructor<SwizzleState> instance;
  return instance.get();
}

// Guards every PreviousSlot.
std::mutex& previousMutex() {
  // Kept apart from the monitor so that a replaced method asking for its original does not wait
  // for another replacement's factory to finish.
  static platform::NoDestructor<std::mutex> mutex;
  return mutex.get();
}

}  // namespace

void rurere_system_log(std::string_view message) {
  RurereLog::logOutput()->log(std::string(message));
}

std::optional<Implementation> RurereSwizzleInfo::getOriginalImplementation() const {
  if (!impProviderBlock_) {
    rurere_system_log("_impProviderBlock can't be missing");
    return std::nullopt;
  }
  return impProviderBlock_();
}

bool RurereSwizzle::swizzleInstanceMethod(std::string_view selector, Class& cls,
                                          const ImpFactory& factory, RurereSwizzleMode mode,
                                          const void* key) {
  if (mode != RurereSwizzleMode::Always && key == nullptr) {
    rurere_system_log("Key may not be NULL if mode is not RurereSwizzleModeAlways.");
    return false;
  }
  auto& s = state();
  const std::lock_guard monitor(s.monitor);

  std::set<const Class*>* recorded = nullptr;
  if (key != nullptr) {
    // Creates an empty set for a new key. The pointer stays valid if the factory replaces methods
    // under other keys, since std::map does not move its elements.
    recorded = &s.classesByKey[key];
    if (mode == RurereSwizzleMode::OncePerClass && recorded->count(&cls) != 0) return false;
    // Looks upwards only. If B derives from A and A is recorded, B is refused; if only B is
    // recorded, A is still replaced.
    if (mode == RurereSwizzleMode::OncePerClassAndSuperclasses) {
      for (const Class* current = &cls; current != nullptr; current = current->superclass()) {
        if (recorded->count(current) != 0) return false;
      }
    }
  }

  const auto slot = std::make_shared<PreviousSlot>();
  const std::string name(selector);
  Class* const self = &cls;
  // Shares ownership of the slot, so it works for as long as the replacement keeps its info, even
  // after a restore.
  auto provider = [slot, self, name]() -> std::optional<Implementation> {
    const std::lock_guard lock(previousMutex());
    if (slot->implementation) return slot->implementation;
    // Looked up at every call: the superclass may be replaced later.
    Class* const superclass = self->superclass();
    if (superclass == nullptr) return std::nullopt;
    return superclass->implementation(name);
  };
  const auto info = std::make_shared<const RurereSwizzleInfo>(name, std::move(provider));
  // Runs before the class is changed and without previousMutex(), which the provider locks; a
  // factory that asks for the original at this point gets the superclass's implementation.
  const Implementation replacement = factory(info);

  std::optional<Implementation> previous;
  {
    // The exchange and the filling of the slot share one lock. Otherwise a thread entering the new
    // method in between would find the slot empty and call the superclass's method instead of the
    // class's own.
    const std::lock_guard lock(previousMutex());
    previous = cls.replaceMethod(selector, replacement);
    slot->implementation = previous;
  }
  s.history[{&cls, name}].push_back(Replacement{replacement, previous});
  if (recorded != nullptr) recorded->insert(&cls);
  return true;
}

bool RurereSwizzle::swizzleClassMethod(std::string_view selector, Class& cls,
                                       const ImpFactory& factory) {
  std::string classSelector(selector);
  // Class methods live under a leading "+": "shared" becomes "+shared", while "+shared" is kept.
  // The history uses that name too, so restoring one needs the "+" in the selector.
  if (classSelector.empty() || classSelector.front() != '+') classSelector.insert(0, "+");
  return swizzleInstanceMethod(classSelector, cls, factory, RurereSwizzleMode::Always, nullptr);
}

bool RurereSwizzle::restoreInstanceMethod(std::string_view selector, Class& cls, const void* key) {
  auto& s = state();
  const std::lock_guard monitor(s.monitor);
  const auto found = s.history.find({&cls, std::string(selector)});
  if (found == s.history.end() || found->second.empty()) return false;
  const Replacement& latest = found->second.back();
  // A method that was only inherited has no own implementation to put back, so it stays replaced.
  if (!latest.previous) return false;
  const auto current = cls.ownImplementation(selector);
  // If the method has been replaced again by other means, putting the previous one back would drop
  // that later replacement too.
  if (!current || !(*current == latest.replacement)) return false;
  {
    const std::lock_guard lock(previousMutex());
    cls.replaceMethod(selector, *latest.previous);
  }
  // Comes last because latest refers to this element. The next restore then undoes the replacement
  // before it.
  found->second.pop_back();
  if (key != nullptr) {
    const auto recorded = s.classesByKey.find(key);
    // Forgetting the class lets the once-only modes replace it again under this key.
    if (recorded != s.classesByKey.end()) recorded->second.erase(&cls);
  }
  return true;
}

bool RurereSwizzle::isClassSwizzled(const Class& cls, const void* key) {
  auto& s = state();
  const std::lock_guard monitor(s.monitor);
  const auto recorded = s.classesByKey.find(key);
  // Tells about this class alone, not its superclasses, and uses find so that asking about an
  // unknown key adds no entry.
  return recorded != s.classesByKey.end() && recorded->second.count(&cls) != 0;
}

}  // namespace rurere
