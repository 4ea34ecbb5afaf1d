/*
 * Keeps track of which owner registered which observers on a notification centre. Adding registers
 * with the centre and files the returned handle under the owner's address; removing takes matching
 * handles out of the map and lets them go, which is what ends the registration. The mutex guards
 * only the map, and no handle is dropped and no notification posted while it is held.
 */
#include "telemetry/rurere/core/notification_center_wrapper.h"

namespace rurere {

RurereNSNotificationCenterWrapper::RurereNSNotificationCenterWrapper()
    : RurereNSNotificationCenterWrapper(platform::NotificationCenter::defaultCenter()) {}

RurereNSNotificationCenterWrapper::RurereNSNotificationCenterWrapper(
    std::shared_ptr<platform::NotificationCenter> center)
    : center_(std::move(center)) {}

RurereNSNotificationCenterWrapper::~RurereNSNotificationCenterWrapper() {
  // Handles left in the map remove their observers as they go.
  std::map<const void*, std::vector<Registration>> all;
  {
    // The swap empties the map under the lock, while the handles die after it is released. Their
    // removal can wait for a running callback, and that callback may need this mutex.
    const std::lock_guard lock(mutex_);
    all.swap(registrations_);
  }
}

std::string RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName() {
  return "NSApplicationDidBecomeActiveNotification";
}

std::string RurereNSNotificationCenterWrapper::willResignActiveNotificationName() {
  return "NSApplicationWillResignActiveNotification";
}

std::string RurereNSNotificationCenterWrapper::willTerminateNotificationName() {
  return "NSApplicationWillTerminateNotification";
}

void RurereNSNotificationCenterWrapper::addObserver(const void* observer, std::string name,
                                                    Callback callback) {
  addObserver(observer, std::move(name), std::move(callback), nullptr);
}

void RurereNSNotificationCenterWrapper::addObserver(const void* observer, std::string name,
                                                    Callback callback,
                                                    std::shared_ptr<const void> object) {
  // Read before the pointer is moved away on the next line. Only the address is recorded for later
  // matching.
  const void* identity = object.get();
  // The name is passed without a move because the record below still needs it.
  auto handle = center_->addObserver(name, std::move(object), nullptr, std::move(callback));
  const std::lock_guard lock(mutex_);
  registrations_[observer].push_back(Registration{std::move(name), identity, std::move(handle)});
}

std::vector<RurereNSNotificationCenterWrapper::Registration>
RurereNSNotificationCenterWrapper::take(const void* observer, const std::string_view* name,
                                        const std::optional<const void*>& object) {
  std::vector<Registration> taken;
  const std::lock_guard lock(mutex_);
  const auto it = registrations_.find(observer);
  if (it == registrations_.end()) return taken;
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end();) {
    const bool nameMatches = name == nullptr || entry->name == *name;
    // No object and a null object both match any sender; otherwise the address must be equal.
    // Likewise a null name matches every name.
    const bool objectMatches = !object || *object == nullptr || entry->object == *object;
    if (nameMatches && objectMatches) {
      taken.push_back(std::move(*entry));
      entry = list.erase(entry);
    } else {
      ++entry;
    }
  }
  // Drops the owner's empty entry, so addresses of departed owners do not pile up. It comes after
  // the loop because the list lives inside that entry.
  if (list.empty()) registrations_.erase(it);
  return taken;
}

void RurereNSNotificationCenterWrapper::removeObserver(const void* observer,
                                                       std::string_view name) {
  // The returned vector dies at the end of this statement, after take() has released the lock, and
  // its handles unregister then.
  take(observer, &name, std::nullopt);
}

void RurereNSNotificationCenterWrapper::removeObserver(const void* observer, std::string_view name,
                                                       const std::shared_ptr<const void>& object) {
  // A null object widens the removal to every sender of that name.
  take(observer, &name, object.get());
}

void RurereNSNotificationCenterWrapper::removeObserver(const void* observer) {
  take(observer, nullptr, std::nullopt);
}

void RurereNSNotificationCenterWrapper::postNotificationName(std::string name,
                                                             std::shared_ptr<void> object) {
  center_->post(std::move(name), std::move(object));
}

}  // namespace rurere
