/*
 * Keeps a list of observer records and delivers each posted notification to the records that match
 * its name and sender. A post copies the matching records under the centre's mutex and releases it
 * before any callback runs, either directly or through the record's queue. A record has its own
 * mutex for its removed flag and its list of calls in progress; removal sets the flag, then waits
 * on that list. The centre's mutex and a record's mutex are never held together.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct NotificationCenter::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<NotificationObserver::Record>> records;

  void erase(const NotificationObserver::Record* record) {
    const std::lock_guard lock(mutex);
    std::erase_if(records, [&](const auto& r) { return r.get() == record; });
  }
};

struct NotificationObserver::Record {
  std::weak_ptr<NotificationCenter::State> center;
  std::optional<std::string> name;
  // Kept apart from the weak pointer so that an observer whose sender has died goes on filtering
  // instead of matching every sender.
  bool filtersSender = false;
  std::weak_ptr<const void> sender;
  dispatch::QueuePtr queue;
  NotificationCenter::Callback callback;

  std::mutex mutex;
  std::condition_variable idle;
  bool removed = false;
  // One entry per call in progress (a thread appears twice when a callback
  // posts a notification that reaches it again).
  std::vector<std::thread::id> running;

  bool matches(const Notification& notification) const {
    if (name && *name != notification.name) return false;
    if (!filtersSender) return true;
    // Same owner: the identity of the sender object, even after it died.
    return !sender.owner_before(notification.object) && !notification.object.owner_before(sender);
  }

  void deliver(const Notification& notification) {
    {
      // The check and the new entry are one step under the mutex: a remover either stops this call
      // here or finds its entry and waits for it.
      const std::lock_guard lock(mutex);
      if (removed) return;
      running.push_back(std::this_thread::get_id());
    }
    // Leaves through a destructor so that a throwing callback also clears its entry; a remover
    // would otherwise wait forever.
    struct Exit {
      Record& record;
      ~Exit() {
        {
          const std::lock_guard lock(record.mutex);
          const auto it =
              std::find(record.running.begin(), record.running.end(), std::this_thread::get_id());
          // Erases a single entry, so a nested call on this thread leaves the outer call's entry
          // in place.
          record.running.erase(it);
        }
        record.idle.notify_all();
      }
    } exit{*this};
    callback(notification);
  }

  void removeAndWait() {
    // The centre may be gone already. Erasing only hides the record from later posts; one that has
    // already copied it is stopped by the flag set below.
    if (auto state = center.lock()) state->erase(this);
    std::unique_lock lock(mutex);
    removed = true;
    const auto self = std::this_thread::get_id();
    // Calls on this thread (the callback removing itself) are not waited for.
    idle.wait(lock, [&] {
      // If thread A removes while running holds A, A, B, the wait ends once B has left.
      return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; });
    });
  }
};

// NotificationObserver --------------------------------------------------------

NotificationObserver::NotificationObserver(std::shared_ptr<Record> record)
    : record_(std::move(record)) {}
NotificationObserver::NotificationObserver(NotificationObserver&&) noexcept = default;
NotificationObserver& NotificationObserver::operator=(NotificationObserver&& other) noexcept {
  if (this != &other) {
    // The observer held so far is removed, with the wait that implies, before the handle takes
    // over the other one.
    remove();
    record_ = std::move(other.record_);
  }
  return *this;
}
NotificationObserver::~NotificationObserver() {
  remove();
}

void NotificationObserver::remove() {
  // Emptying the handle first makes a second remove() do nothing, while the local pointer keeps
  // the record alive through the wait.
  if (const auto record = std::move(record_)) record->removeAndWait();
}

void NotificationObserver::detach() noexcept {
  // The centre's list still owns the record, so the callback stays registered.
  record_.reset();
}

bool NotificationObserver::isActive() const noexcept {
  return record_ != nullptr;
}

// NotificationCenter ----------------------------------------------------------

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

const std::shared_ptr<NotificationCenter>& NotificationCenter::defaultCenter() {
  // Never destroyed: dispatch workers may still post while the process
  // runs its exit-time destructors.
  static const auto* const center = new std::shared_ptr<NotificationCenter>(make());
  return *center;
}

NotificationObserver NotificationCenter::addObserver(std::optional<std::string> name,
                                                     std::shared_ptr<const void> sender,
                                                     dispatch::QueuePtr queue, Callback callback) {
  auto record = std::make_shared<NotificationObserver::Record>();
  record->center = state_;
  record->name = std::move(name);
  record->filtersSender = sender != nullptr;
  record->sender = sender;
  record->queue = std::move(queue);
  record->callback = std::move(callback);
  {
    const std::lock_guard lock(state_->mutex);
    state_->records.push_back(record);
  }
  return NotificationObserver(std::move(record));
}

bool NotificationCenter::hasObservers(std::string_view name) const {
  const std::lock_guard lock(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const auto& record) { return !record->name || *record->name == name; });
}

void NotificationCenter::post(const Notification& notification) {
  // Shared pointers keep the records alive if a callback removes them meanwhile, and the unlocked
  // list lets callbacks add or remove observers.
  std::vector<std::shared_ptr<NotificationObserver::Record>> targets;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& record : state_->records) {
      if (record->matches(notification)) targets.push_back(record);
    }
  }
  std::shared_ptr<const Notification> queued;
  for (const auto& record : targets) {
    if (!record->queue) {
      record->deliver(notification);
      continue;
    }
    // The caller's notification may be gone when a queue gets to it, so one copy is made on first
    // need and shared by the queued observers.
    if (!queued) queued = std::make_shared<const Notification>(notification);
    record->queue->async([record, queued] { record->deliver(*queued); });
  }
}

}  // namespace platform
