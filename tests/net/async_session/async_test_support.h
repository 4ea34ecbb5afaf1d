// Shared pieces of the asynchronous adapter tests: a session against the
// shared httpbin, running coroutines to their end from the test thread, and
// recording subscribers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/async/publisher.h"
#include "platform/concurrency/task.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {

// Generous: only shows that nothing hung.
inline constexpr auto kNoHang = std::chrono::seconds(20);

// Waits for a task on the test thread and returns its result.
template <class T>
T finish(const platform::Task<T>& task) {
  if (!task.waitFor(kNoHang)) ADD_FAILURE() << "a task did not finish";
  return task.get();
}

// httpbin's /get reply, decoded.
struct GetReply {
  std::string url;
  std::string origin;
  std::map<std::string, std::string> headers;

  static GetReply decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    return GetReply{c.decode<std::string>("url"), c.decode<std::string>("origin"),
                    c.decode<std::map<std::string, std::string>>("headers")};
  }
};

// A subscriber that records what it receives and asks for `initialDemand`
// on subscription (none: it only asks when the test says so). It lets go of
// its subscription when the completion comes, unless told to keep it.
template <class Input, class Failure>
class RecordingSubscriber final : public reactive::Subscriber<Input, Failure> {
 public:
  enum class AtCompletion { releaseSubscription, keepSubscription };

  explicit RecordingSubscriber(reactive::Demand initialDemand = reactive::Demand::none(),
                               AtCompletion atCompletion = AtCompletion::releaseSubscription)
      : initialDemand_(initialDemand), atCompletion_(atCompletion) {}

  void receive(std::shared_ptr<reactive::Subscription> subscription) override {
    {
      std::lock_guard lock(mutex_);
      subscription_ = subscription;
    }
    changed_.notify_all();
    if (!initialDemand_.isNone()) subscription->request(initialDemand_);
  }
  reactive::Demand receive(const Input& input) override {
    {
      std::lock_guard lock(mutex_);
      if (completion_) ++afterCompletion_;
      values_.push_back(input);
    }
    changed_.notify_all();
    return reactive::Demand::none();
  }
  void receive(const reactive::Completion<Failure>& completion) override {
    {
      std::lock_guard lock(mutex_);
      if (completion_) ++afterCompletion_;
      completion_.emplace(completion);
      if (atCompletion_ == AtCompletion::releaseSubscription) subscription_.reset();
    }
    changed_.notify_all();
  }

  std::shared_ptr<reactive::Subscription> subscription() const {
    std::lock_guard lock(mutex_);
    return subscription_;
  }
  std::vector<Input> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::optional<reactive::Completion<Failure>> completion() const {
    std::lock_guard lock(mutex_);
    return completion_;
  }
  int callsAfterCompletion() const {
    std::lock_guard lock(mutex_);
    return afterCompletion_;
  }
  bool waitForCompletion(std::chrono::steady_clock::duration timeout = kNoHang) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completion_.has_value(); });
  }

 private:
  const reactive::Demand initialDemand_;
  const AtCompletion atCompletion_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<reactive::Subscription> subscription_;
  std::vector<Input> values_;
  std::optional<reactive::Completion<Failure>> completion_;
  int afterCompletion_ = 0;
};

// A session test whose requests deliver on a queue of the test's own, not
// the main queue, so that tests can block on results.
class AsyncSessionTest : public SessionTest {
 protected:
  platform::dispatch::QueuePtr queue_ =
      platform::dispatch::Queue::makeSerial("test.async.delivery");
};

}  // namespace pneumatic::test
