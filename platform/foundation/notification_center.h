// Named notifications, posted synchronously to observers.
//
// An observer names the notification it wants (or all of them), optionally
// one sender, and optionally a dispatch queue. post() calls the observers
// without a queue on the posting thread before it returns, and hands the
// others to their queues. Observers may add and remove observers (themselves
// included) while a post runs: an observer removed during a post is not called
// afterwards, one added during a post first sees the next post.
//
// Removing an observer (NotificationObserver::remove() or its destruction)
// waits for a call of it that runs on another thread to finish, so that what
// its callback captured can be destroyed right after; never remove an
// observer while holding a lock its callback takes. A callback may remove its
// own observer. After remove() returns the callback is not started again,
// also not from a queue it was already handed to.
//
// Senders are compared by object identity (the shared_ptr's owner). All
// members are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"

namespace platform {

// What is posted: a name, an optional sender and user information.
struct Notification {
  std::string name;
  std::shared_ptr<void> object;
  // The static type the sender was posted as (typeid(void) when unknown).
  std::type_index objectType = typeid(void);
  Value userInfo = Value::dictionary();

  Notification() = default;
  explicit Notification(std::string name, Value userInfo = Value::dictionary())
      : name(std::move(name)), userInfo(std::move(userInfo)) {}
  template <class T>
  Notification(std::string name, std::shared_ptr<T> sender, Value userInfo = Value::dictionary())
      : name(std::move(name)),
        object(std::const_pointer_cast<std::remove_const_t<T>>(std::move(sender))),
        objectType(typeid(std::remove_const_t<T>)),
        userInfo(std::move(userInfo)) {}

  // The sender when it was posted as a T (exactly), else nullptr.
  template <class T>
  std::shared_ptr<T> objectAs() const {
    if (!object || objectType != std::type_index(typeid(std::remove_const_t<T>))) return nullptr;
    return std::static_pointer_cast<T>(object);
  }
};

class NotificationCenter;

// The handle of one observer. Destroying it removes the observer (see the
// header comment). Movable, not copyable.
class NotificationObserver final {
 public:
  NotificationObserver() = default;
  NotificationObserver(NotificationObserver&&) noexcept;
  NotificationObserver& operator=(NotificationObserver&&) noexcept;
  NotificationObserver(const NotificationObserver&) = delete;
  NotificationObserver& operator=(const NotificationObserver&) = delete;
  ~NotificationObserver();

  void remove();
  // Keeps the observer registered for the life of its centre; the handle
  // becomes empty.
  void detach() noexcept;
  bool isActive() const noexcept;

  struct Record;

 private:
  friend class NotificationCenter;
  explicit NotificationObserver(std::shared_ptr<Record> record);
  std::shared_ptr<Record> record_;
};

class NotificationCenter final {
 public:
  using Callback = std::function<void(const Notification&)>;

  NotificationCenter();
  static std::shared_ptr<NotificationCenter> make() {
    return std::make_shared<NotificationCenter>();
  }
  // The process-wide centre.
  static const std::shared_ptr<NotificationCenter>& defaultCenter();

  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // `name` nullopt observes every name; a null `sender` any sender; a null
  // `queue` calls on the posting thread.
  [[nodiscard]] NotificationObserver addObserver(std::optional<std::string> name,
                                                 std::shared_ptr<const void> sender,
                                                 dispatch::QueuePtr queue, Callback callback);
  [[nodiscard]] NotificationObserver addObserver(std::string name, Callback callback) {
    return addObserver(std::move(name), nullptr, nullptr, std::move(callback));
  }

  // Whether an observer registered now would be given a notification of
  // this name (from some sender). Lets a poster skip building notifications
  // that nobody would receive.
  bool hasObservers(std::string_view name) const;

  void post(const Notification& notification);
  void post(std::string name, Value userInfo = Value::dictionary()) {
    post(Notification(std::move(name), std::move(userInfo)));
  }
  template <class T>
  void post(std::string name, std::shared_ptr<T> sender, Value userInfo = Value::dictionary()) {
    post(Notification(std::move(name), std::move(sender), std::move(userInfo)));
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
