// An in-memory member storage for the aggregate's tests: values per key,
// answers on a serial queue of its own (so they arrive on other threads, as
// real members' do), failures that a test switches on, and a hook that runs
// between a read and the next operation.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "auth/async_key_value_storage.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"

namespace varnel::auth::test {

class MemoryStorage final : public AsyncKeyValueStorage {
 public:
  explicit MemoryStorage(std::string name)
      : name_(std::move(name)), queue_(platform::dispatch::Queue::makeSerial("memory." + name_)) {}

  std::string description() const override { return "Memory." + name_; }

  // Failures of the next (and every later) call of a kind; none by default.
  void failGets(std::optional<platform::Error> error) {
    locked([&] { getError_ = error; });
  }
  void failSets(std::optional<platform::Error> error) {
    locked([&] { setError_ = error; });
  }
  void failRemovals(std::optional<platform::Error> error) {
    locked([&] { removeError_ = error; });
  }
  // Runs once, on the storage's queue, right after the next read has answered.
  void afterNextRead(std::function<void(MemoryStorage&)> hook) {
    locked([&] { afterRead_ = std::move(hook); });
  }

  // Direct access, as if another process had written.
  void put(const std::string& key, AnyCodable value) {
    locked([&] { values_.insert_or_assign(key, std::move(value)); });
  }
  std::optional<AnyCodable> peek(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  int writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
  }

  void getValue(const std::string& key, CodableType, GetCompletion completion) override {
    queue_->async([this, self = shared_from_this(), key, completion = std::move(completion)] {
      std::unique_lock lock(mutex_);
      platform::Result<StoredValue> result = platform::success(StoredValue());
      if (getError_) {
        result = platform::failure(*getError_);
      } else if (const auto found = values_.find(key); found != values_.end()) {
        result = platform::success(StoredValue(found->second));
      }
      auto hook = std::exchange(afterRead_, nullptr);
      lock.unlock();
      completion(std::move(result));
      if (hook) hook(*this);
    });
  }

  void setValue(AnyCodable value, const std::string& key, StorageCompletion completion) override {
    queue_->async([this, self = shared_from_this(), key, value = std::move(value),
                   completion = std::move(completion)] {
      std::unique_lock lock(mutex_);
      platform::Result<void> result = platform::success();
      if (setError_) {
        result = platform::failure(*setError_);
      } else {
        values_.insert_or_assign(key, value);
        ++writes_;
      }
      lock.unlock();
      completion(result);
    });
  }

  void removeValue(const std::string& key, StorageCompletion completion) override {
    queue_->async([this, self = shared_from_this(), key, completion = std::move(completion)] {
      std::unique_lock lock(mutex_);
      platform::Result<void> result = platform::success();
      if (removeError_) {
        result = platform::failure(*removeError_);
      } else {
        values_.erase(key);
      }
      lock.unlock();
      completion(result);
    });
  }

 private:
  template <class F>
  void locked(F f) {
    const std::lock_guard lock(mutex_);
    f();
  }

  const std::string name_;
  platform::dispatch::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::map<std::string, AnyCodable> values_;
  std::optional<platform::Error> getError_, setError_, removeError_;
  std::function<void(MemoryStorage&)> afterRead_;
  int writes_ = 0;
};

}  // namespace varnel::auth::test
