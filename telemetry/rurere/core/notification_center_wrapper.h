// RurereNSNotificationCenterWrapper: the process's default notification
// centre behind a replaceable object. Observers are registered for an owner
// (any object, compared by address and never dereferenced) so that they can
// be removed by owner, by owner and name, or by owner, name and sender.
// Thread-safe; removing waits for a running callback of that observer (see
// platform/foundation/notification_center.h), so never remove while holding a
// lock the callback takes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/notification_center.h"

namespace rurere {

class RurereNSNotificationCenterWrapper {
 public:
  using Callback = platform::NotificationCenter::Callback;

  RurereNSNotificationCenterWrapper();
  // Uses another centre (tests).
  explicit RurereNSNotificationCenterWrapper(std::shared_ptr<platform::NotificationCenter> center);
  virtual ~RurereNSNotificationCenterWrapper();
  RurereNSNotificationCenterWrapper(const RurereNSNotificationCenterWrapper&) = delete;
  RurereNSNotificationCenterWrapper& operator=(const RurereNSNotificationCenterWrapper&) = delete;

  // The application's activation and termination notifications; the app
  // posts them on the default centre when its window gains or loses the
  // focus and when it quits.
  static std::string didBecomeActiveNotificationName();
  static std::string willResignActiveNotificationName();
  static std::string willTerminateNotificationName();

  virtual void addObserver(const void* observer, std::string name, Callback callback);
  virtual void addObserver(const void* observer, std::string name, Callback callback,
                           std::shared_ptr<const void> object);
  virtual void removeObserver(const void* observer, std::string_view name);
  virtual void removeObserver(const void* observer, std::string_view name,
                              const std::shared_ptr<const void>& object);
  virtual void removeObserver(const void* observer);
  virtual void postNotificationName(std::string name, std::shared_ptr<void> object = nullptr);

  const std::shared_ptr<platform::NotificationCenter>& center() const { return center_; }

 private:
  struct Registration {
    std::string name;
    const void* object;  // identity of the sender filter only
    platform::NotificationObserver handle;
  };
  // Takes out the matching registrations under the lock; the caller removes
  // them after releasing it.
  std::vector<Registration> take(const void* observer, const std::string_view* name,
                                 const std::optional<const void*>& object);

  std::shared_ptr<platform::NotificationCenter> center_;
  std::mutex mutex_;
  std::map<const void*, std::vector<Registration>> registrations_;
};

}  // namespace rurere
