// The composite monitor's fan-out and order, and the closure monitor, with
// requests that never reach a session.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/async/closure_event_monitor.h"
#include "net/async/composite_event_monitor.h"
#include "net/requests/data_request.h"
#include "tests/support/wait.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;

std::shared_ptr<Request> someRequest() {
  const auto queue = Queue::makeSerial("test.request");
  return std::make_shared<DataRequest>(
      UUID::random(),
      URLRequestConvertible(
          platform::URLRequest(*platform::URL::parse("https://example.invalid/"))),
      queue, queue, nullptr, nullptr, std::weak_ptr<RequestDelegate>());
}

// Notes each event with the monitor's name; its queue can be swapped.
class NamedMonitor final : public EventMonitor {
 public:
  NamedMonitor(std::string name, std::vector<std::string>& log, std::mutex& mutex,
               platform::dispatch::QueuePtr queue)
      : name_(std::move(name)), log_(log), mutex_(mutex), queue_(std::move(queue)) {}
  platform::dispatch::QueuePtr queue() const override {
    std::lock_guard lock(mutex_);
    return queue_;
  }
  void setQueue(platform::dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }
  void requestDidResume(const std::shared_ptr<Request>&) override { note("resume"); }
  void requestDidResumeTask(const std::shared_ptr<Request>&, const TaskRef&) override {
    note("resumeTask");
  }
  void requestDidFinish(const std::shared_ptr<Request>&) override { note("finish"); }

 private:
  void note(const std::string& event) {
    const bool onQueue = queue()->isCurrent();
    std::lock_guard lock(mutex_);
    log_.push_back(name_ + " " + event + (onQueue ? "" : " (elsewhere)"));
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mutex_;
  platform::dispatch::QueuePtr queue_;
};

TEST(CompositeEventMonitor, DeliversEveryEventToEveryMonitorInOrderOnItsQueue) {
  std::mutex mutex;
  std::vector<std::string> log;
  const auto shared = Queue::makeSerial("test.shared");
  const auto a = std::make_shared<NamedMonitor>("a", log, mutex, shared);
  const auto b = std::make_shared<NamedMonitor>("b", log, mutex, shared);
  const auto composite = CompositeEventMonitor::make({a, b, a});
  EXPECT_EQ(composite->queue()->label(), "org.pneumatic.compositeEventMonitor");
  const auto request = someRequest();
  composite->requestDidResume(request);
  composite->requestDidResumeTask(request, nullptr);
  composite->queue()->sync([] {});
  shared->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(log, (std::vector<std::string>{"a resume", "b resume", "a resume", "a resumeTask",
                                           "b resumeTask", "a resumeTask"}));
}

TEST(CompositeEventMonitor, ReadsAMonitorsQueueWhenTheEventIsDeliveredAndNeverInline) {
  std::mutex mutex;
  std::vector<std::string> log;
  const auto first = Queue::makeSerial("test.first");
  const auto second = Queue::makeSerial("test.second");
  const auto monitor = std::make_shared<NamedMonitor>("m", log, mutex, first);
  const auto composite = CompositeEventMonitor::make({monitor});
  const auto request = someRequest();
  composite->queue()->suspend();
  composite->requestDidFinish(request);
  monitor->setQueue(second);
  composite->queue()->resume();
  composite->queue()->sync([] {});
  second->sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<std::string>{"m finish"}));
  }

  // To the main queue: nothing happens before the sender gives the main
  // queue back.
  monitor->setQueue(Queue::main());
  composite->requestDidFinish(request);
  composite->queue()->sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(log.size(), 1u);
  }
  EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] {
    std::lock_guard lock(mutex);
    return log.size() == 2;
  }));

  const auto empty = CompositeEventMonitor::make({});
  empty->requestDidFinish(request);
  empty->queue()->sync([] {});
}

TEST(CompositeEventMonitor, EventsWaitingForOneSerialQueueRunNoLaterThanTheirOwnItemWouldHave) {
  std::mutex mutex;
  std::vector<std::string> log;
  const auto shared = Queue::makeSerial("test.mailbox");
  const auto a = std::make_shared<NamedMonitor>("a", log, mutex, shared);
  const auto b = std::make_shared<NamedMonitor>("b", log, mutex, shared);
  const auto composite = CompositeEventMonitor::make({a, b});
  const auto request = someRequest();
  const auto mark = [&](std::string text) {
    shared->async([&, text] {
      std::lock_guard lock(mutex);
      log.push_back(text);
    });
  };
  // Each send is fanned out before the next item is queued.
  const auto send = [&](auto event) {
    event();
    composite->queue()->sync([] {});
  };
  shared->suspend();
  mark("before");
  send([&] { composite->requestDidResume(request); });
  mark("between");
  send([&] { composite->requestDidResumeTask(request, nullptr); });
  send([&] { composite->requestDidFinish(request); });
  shared->resume();
  shared->sync([] {});
  {
    std::lock_guard lock(mutex);
    // Never before what was queued ahead of the first event; the later
    // events join the item that is still waiting, in the order sent.
    EXPECT_EQ(log, (std::vector<std::string>{"before", "a resume", "b resume", "a resumeTask",
                                             "b resumeTask", "a finish", "b finish", "between"}));
    log.clear();
  }

  // Once that item has run, the next event gets an item of its own again.
  mark("after");
  send([&] { composite->requestDidFinish(request); });
  shared->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(log, (std::vector<std::string>{"after", "a finish", "b finish"}));
}

TEST(CompositeEventMonitor, AMonitorOnAConcurrentQueueGetsEveryEventOnThatQueue) {
  std::mutex mutex;
  std::vector<std::string> log;
  const auto concurrent = Queue::makeConcurrent("test.concurrent");
  const auto monitor = std::make_shared<NamedMonitor>("c", log, mutex, concurrent);
  const auto composite = CompositeEventMonitor::make({monitor});
  const auto request = someRequest();
  for (int i = 0; i < 20; ++i) composite->requestDidFinish(request);
  composite->queue()->sync([] {});
  concurrent->syncBarrier([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(log, std::vector<std::string>(20, "c finish"));
}

// Implements resume and finish events, declares that it observes only
// `observed`, and listens to it while `listening` is set.
class CountingMonitor final : public EventMonitor {
 public:
  CountingMonitor(platform::dispatch::QueuePtr queue, EventMonitorEvent observed)
      : queue_(std::move(queue)), observed_(observed) {}
  platform::dispatch::QueuePtr queue() const override { return queue_; }
  bool observes(EventMonitorEvent event) const override { return event == observed_; }
  bool isListening(EventMonitorEvent) const override { return listening; }
  void requestDidResume(const std::shared_ptr<Request>&) override { ++resumed; }
  void requestDidFinish(const std::shared_ptr<Request>&) override { ++finished; }
  std::atomic<bool> listening = true;
  std::atomic<int> resumed = 0;
  std::atomic<int> finished = 0;

 private:
  platform::dispatch::QueuePtr queue_;
  const EventMonitorEvent observed_;
};

TEST(CompositeEventMonitor, DeliversOnlyTheEventsAMonitorObserves) {
  const auto queue = Queue::makeSerial("test.observing");
  const auto monitor =
      std::make_shared<CountingMonitor>(queue, EventMonitorEvent::requestDidFinish);
  const auto composite = CompositeEventMonitor::make({monitor});
  EXPECT_TRUE(composite->observes(EventMonitorEvent::requestDidFinish));
  EXPECT_FALSE(composite->observes(EventMonitorEvent::requestDidResume));
  const auto request = someRequest();
  composite->requestDidResume(request);
  composite->requestDidFinish(request);
  // performEvent reaches every monitor, whatever it observes.
  composite->performEvent([](EventMonitor& m) { m.requestDidResume(nullptr); });
  composite->queue()->sync([] {});
  queue->sync([] {});
  EXPECT_EQ(monitor->finished.load(), 1);
  EXPECT_EQ(monitor->resumed.load(), 1);
}

// Monitors that observe resume events and listen to them only while
// switched on.
std::shared_ptr<CountingMonitor> switchedMonitor(const platform::dispatch::QueuePtr& queue) {
  auto monitor = std::make_shared<CountingMonitor>(queue, EventMonitorEvent::requestDidResume);
  monitor->listening = false;
  return monitor;
}

TEST(CompositeEventMonitor, AnEventGoesOnlyToTheMonitorsListeningWhenItIsRaised) {
  const auto queue = Queue::makeSerial("test.listening");
  const auto switched = switchedMonitor(queue);
  const auto alone = CompositeEventMonitor::make({switched});
  // Observed all along, listened to only while switched on.
  EXPECT_TRUE(alone->observes(EventMonitorEvent::requestDidResume));
  EXPECT_FALSE(alone->isListening(EventMonitorEvent::requestDidResume));
  switched->listening = true;
  EXPECT_TRUE(alone->isListening(EventMonitorEvent::requestDidResume));
  switched->listening = false;

  std::mutex mutex;
  std::vector<std::string> log;
  const auto always = std::make_shared<NamedMonitor>("always", log, mutex, queue);
  const auto composite = CompositeEventMonitor::make({switched, always});
  EXPECT_TRUE(composite->isListening(EventMonitorEvent::requestDidResume));
  const auto request = someRequest();
  composite->requestDidResume(request);
  switched->listening = true;
  composite->requestDidResume(request);
  // Switched off again before the second event is delivered: it was raised
  // while the monitor listened, so it still arrives.
  switched->listening = false;
  composite->queue()->sync([] {});
  queue->sync([] {});
  EXPECT_EQ(switched->resumed.load(), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<std::string>{"always resume", "always resume"}));
  }

  // More monitors than the mask has bits: those from the last bit on share
  // it, and get the event when any of them listens, none of them otherwise.
  std::vector<std::shared_ptr<CountingMonitor>> many;
  std::vector<std::shared_ptr<EventMonitor>> monitors;
  for (int i = 0; i < 70; ++i) {
    many.push_back(switchedMonitor(queue));
    monitors.push_back(many.back());
  }
  const auto crowd = CompositeEventMonitor::make(monitors);
  many[3]->listening = true;
  crowd->requestDidResume(request);
  many[66]->listening = true;
  crowd->requestDidResume(request);
  crowd->queue()->sync([] {});
  queue->sync([] {});
  for (int i = 0; i < 70; ++i) {
    const int expected = i == 3 ? 2 : i >= 63 ? 1 : 0;
    EXPECT_EQ(many[i]->resumed.load(), expected) << "monitor " << i;
  }
}

TEST(ClosureEventMonitor, CallsOnlyTheClosuresThatAreSetWhenTheEventArrives) {
  const auto queue = Queue::makeSerial("test.closures");
  const auto monitor = std::make_shared<ClosureEventMonitor>(queue);
  EXPECT_EQ(monitor->queue(), queue);
  std::atomic<int> finished = 0;
  std::atomic<int> resumed = 0;
  std::atomic<bool> onQueue = true;
  monitor->closures.requestDidFinish = [&](const std::shared_ptr<Request>&) {
    onQueue = onQueue && queue->isCurrent();
    ++finished;
  };
  monitor->closures.requestDidResume = [&](const std::shared_ptr<Request>&) { ++resumed; };
  const auto composite = CompositeEventMonitor::make({monitor});
  const auto request = someRequest();
  queue->suspend();
  composite->requestDidFinish(request);
  composite->requestDidResume(request);
  composite->requestDidCancel(request);
  composite->queue()->sync([] {});
  // Cleared after the event was sent but before it is delivered: not called.
  // (The monitor's queue is suspended, so nothing reads the closure now.)
  monitor->closures.requestDidResume = nullptr;
  queue->resume();
  queue->sync([] {});
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_TRUE(onQueue.load());
}

}  // namespace
}  // namespace pneumatic
