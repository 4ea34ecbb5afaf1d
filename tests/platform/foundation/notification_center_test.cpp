/*
 * Tests which observers a post reaches, on which thread they run and what removal guarantees. An
 * observer without a queue is called directly by post; one with a queue has the call handed to
 * that queue. The NotificationObserver handle keeps the registration alive, and remove() or the
 * end of the handle's life stops delivery. Flag lets the threaded tests wait for a definite event.
 * Apart from the test of the shared default centre, each test makes its own centre, so
 * registrations do not mix.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Notification;
using platform::NotificationCenter;
using platform::NotificationObserver;
using platform::Value;
namespace dispatch = platform::dispatch;

// The id only tells the test which object arrived; the centre matches senders by object, not by
// this value.
struct Sender {
  int id = 0;
};

// A flag that one thread sets and another waits for, with a time limit that
// only guards against hangs.
class Flag {
 public:
  // Notifies under the lock: the waiter may destroy the flag once it wakes.
  void set() {
    const std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate covers a set() that came before the wait as well as spurious wakeups. The
    // result is false when the limit runs out first.
    return changed_.wait_for(lock, limit, [&] { return set_; });
  }
  bool isSet() {
    const std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

TEST(NotificationCenterTest, SynchronousObserversRunOnThePostingThreadBeforePostReturns) {
  auto center = NotificationCenter::make();
  std::vector<std::string> seen;
  const auto poster = std::this_thread::get_id();
  NotificationObserver named = center->addObserver("did-resume", [&](const Notification& n) {
    EXPECT_EQ(std::this_thread::get_id(), poster);
    seen.push_back("named:" + n.userInfo.find("task")->stringOr("?"));
  });
  // No name means every name, a null sender means any sender, and a null queue means the call is
  // made on the posting thread.
  NotificationObserver all =
      center->addObserver(std::nullopt, nullptr, nullptr,
                          [&](const Notification& n) { seen.push_back("all:" + n.name); });
  center->post("did-resume", Value::dictionary({{"task", "t1"}}));
  center->post("did-suspend");
  // Within one post the observers run in the order they were added. The vector needs no lock, as
  // all calls happen on this thread.
  EXPECT_EQ(seen, (std::vector<std::string>{"named:t1", "all:did-resume", "all:did-suspend"}));
}

TEST(NotificationCenterTest, SenderFilterMatchesObjectIdentity) {
  auto center = NotificationCenter::make();
  auto a = std::make_shared<Sender>(Sender{1});
  auto b = std::make_shared<Sender>(Sender{2});
  std::vector<int> fromA;
  NotificationObserver observer =
      center->addObserver("ping", a, nullptr, [&](const Notification& n) {
        auto sender = n.objectAs<Sender>();
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(n.objectAs<int>(), nullptr);  // wrong type: nothing
        fromA.push_back(sender->id);
      });
  center->post("ping", a);
  center->post("ping", b);
  center->post("ping");
  center->post("other", a);
  // A const sender is the same object.
  center->post("ping", std::shared_ptr<const Sender>(a));
  // Of the five posts above, only the first and the last match both the name and the sender.
  EXPECT_EQ(fromA, (std::vector<int>{1, 1}));

  // Once the sender is gone, a new object (even at the same address) is
  // another sender.
  a.reset();
  auto c = std::make_shared<Sender>(Sender{3});
  center->post("ping", c);
  EXPECT_EQ(fromA.size(), 2u);
}

TEST(NotificationCenterTest, QueuedObserversRunOnTheirQueue) {
  auto center = NotificationCenter::make();
  auto queue = dispatch::Queue::makeSerial("test.notifications");
  // The callback refers to this flag and to onQueue, so both are declared before the observer and
  // outlive it.
  Flag delivered;
  std::atomic<bool> onQueue{false};
  NotificationObserver observer =
      center->addObserver("q", nullptr, queue, [&](const Notification& n) {
        // Stored before the flag is set, so the result is in place when the waiting test thread
        // wakes.
        onQueue = queue->isCurrent() && n.userInfo.find("k")->intValue() == 7;
        delivered.set();
      });
  center->post("q", Value::dictionary({{"k", 7}}));
  ASSERT_TRUE(delivered.waitFor());
  EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, ObserversMayRemoveAndAddObserversWhilePosting) {
  auto center = NotificationCenter::make();
  std::vector<std::string> calls;
  // These handles are declared up front because the callbacks capture them by reference before
  // some are assigned.
  NotificationObserver second;
  NotificationObserver self;
  NotificationObserver added;
  NotificationObserver first = center->addObserver("n", [&](const Notification&) {
    calls.push_back("first");
    second.remove();  // later in this post: must not be called
    // Registers only once; without the check the second post would replace the handle and its
    // registration.
    if (!added.isActive()) {
      added = center->addObserver("n", [&](const Notification&) { calls.push_back("added"); });
    }
  });
  second = center->addObserver("n", [&](const Notification&) { calls.push_back("second"); });
  self = center->addObserver("n", [&](const Notification&) {
    calls.push_back("self");
    self.remove();  // removing itself from its own callback does not wait for itself
  });

  center->post("n");
  // "added" is missing because an observer added during a post does not take part in that post.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self"}));
  calls.clear();
  center->post("n");
  // Both "second" and "self" were removed during the first post, and "added" now takes part.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledFromTheirQueueLater) {
  auto center = NotificationCenter::make();
  auto queue = dispatch::Queue::makeSerial("test.notifications.suspended");
  // Holds the delivery back, so the observer can be removed after the post but before its call has
  // run.
  queue->suspend();
  std::atomic<int> calls{0};
  {
    NotificationObserver observer =
        center->addObserver("n", nullptr, queue, [&](const Notification&) { ++calls; });
    center->post("n");  // handed to the suspended queue
  }                     // removed here
  queue->resume();
  // Shared: when the wait gives up, the block may still run after the test.
  const auto drained = std::make_shared<Flag>();
  // The queue is serial, so this block runs after the held delivery has had its turn, and a count
  // of 0 is then conclusive.
  queue->async([drained] { drained->set(); });
  ASSERT_TRUE(drained->waitFor());
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, RemoveWaitsForACallRunningOnAnotherThread) {
  auto center = NotificationCenter::make();
  auto queue = dispatch::Queue::makeSerial("test.notifications.remove");
  Flag entered;
  Flag removing;
  std::atomic<bool> removeReturned{false};
  std::atomic<bool> returnedBeforeCallbackEnded{false};
  auto observer = std::make_unique<NotificationObserver>(
      center->addObserver("n", nullptr, queue, [&](const Notification&) {
        entered.set();
        // Together the two flags arrange the overlap: the callback is known to be running before
        // the other thread goes on to call remove().
        ASSERT_TRUE(removing.waitFor());
        // remove() has been called; it must not return while we still run.
        std::this_thread::sleep_for(50ms);
        // Read as the callback's last step: had remove() returned during the sleep, this would
        // record true.
        returnedBeforeCallbackEnded = removeReturned.load();
      }));
  center->post("n");
  ASSERT_TRUE(entered.waitFor());
  std::thread remover([&] {
    removing.set();
    observer->remove();
    removeReturned = true;
  });
  remover.join();
  EXPECT_FALSE(returnedBeforeCallbackEnded);
}

TEST(NotificationCenterTest, ObserversOutlivingTheirCentreAreHarmless) {
  auto center = NotificationCenter::make();
  NotificationObserver observer = center->addObserver("n", [](const Notification&) {});
  center.reset();
  observer.remove();
  // The handle copes with a centre that no longer exists: remove() still works and leaves it
  // inactive.
  EXPECT_FALSE(observer.isActive());
}

TEST(NotificationCenterTest, ConcurrentPostsAndRemovals) {
  auto center = NotificationCenter::make();
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&] {
      while (!stop) center->post("n");
    });
  }
  for (int round = 0; round < 200; ++round) {
    // The handle dies at the end of each round, so 200 additions and removals race with three
    // posting threads.
    NotificationObserver observer =
        center->addObserver("n", [&](const Notification&) { ++delivered; });
  }
  // Must come before the joins, since the posting loops end only when they see it.
  stop = true;
  for (auto& t : posters) t.join();
  // The count depends on timing and may even be zero, so it is reported, not checked. The test
  // passes by finishing without a crash or hang.
  SUCCEED() << delivered.load() << " deliveries";
}

TEST(NotificationCenterTest, HasObserversTellsWhetherAPostOfTheNameWouldReachAnyone) {
  const auto center = NotificationCenter::make();
  EXPECT_FALSE(center->hasObservers("a"));
  auto named = center->addObserver("a", [](const Notification&) {});
  EXPECT_TRUE(center->hasObservers("a"));
  EXPECT_FALSE(center->hasObservers("b"));
  // One for every name answers for every name, whatever its sender filter.
  const auto sender = std::make_shared<int>(1);
  // The filter is ignored by hasObservers, so true means that a post might reach someone, not that
  // it will for any given sender.
  auto every = center->addObserver(std::nullopt, sender, nullptr, [](const Notification&) {});
  EXPECT_TRUE(center->hasObservers("b"));
  every.remove();
  EXPECT_FALSE(center->hasObservers("b"));
  named.remove();
  EXPECT_FALSE(center->hasObservers("a"));
}

TEST(NotificationCenterTest, DefaultCenterIsShared) {
  // Both calls must give the same centre, or observers and posters in different places would miss
  // each other.
  EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
  int calls = 0;
  // This centre is shared by the whole process, hence a name of the test's own. The handle ends
  // the registration before calls goes out of scope.
  NotificationObserver observer = NotificationCenter::defaultCenter()->addObserver(
      "test.default-center", [&](const Notification&) { ++calls; });
  NotificationCenter::defaultCenter()->post("test.default-center");
  // A plain int is enough: without a queue, the callback has run on this thread by the time post
  // returns.
  EXPECT_EQ(calls, 1);
}

}  // namespace
