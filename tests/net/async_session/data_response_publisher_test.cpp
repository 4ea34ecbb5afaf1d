// The data-response publisher against httpbin: nothing starts without
// demand, one delivery however many demands, cancellation, and the derived
// result and value publishers.
#include "net/async/data_response_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/net/async_session/async_test_support.h"

namespace pneumatic::test {
namespace {

using reactive::Demand;
using reactive::Never;

class DataResponsePublisherTest : public AsyncSessionTest {};

TEST_F(DataResponsePublisherTest, ASubscriptionWithoutDemandNeverStartsTheRequest) {
  const auto session = makeSession();
  const auto publisher = publishData(session->request(url("/get")), queue_);
  // The recording subscriber asks for nothing by default, so receiving the subscription is all
  // that happens here.
  auto subscriber = std::make_shared<RecordingSubscriber<DataResponse<SharedBytes>, Never>>();
  publisher.receive(subscriber);
  ASSERT_TRUE(subscriber->subscription());
  settle(*session);
  // Neither creating the publisher nor subscribing to it may resume the request; it has to stay in
  // its initial state.
  EXPECT_TRUE(publisher.request()->isInitialized());
  EXPECT_FALSE(monitor_->has("requestDidResumeTask"));
  EXPECT_TRUE(subscriber->values().empty());

  // The same subscription now delivers, which shows that the missing demand alone was holding the
  // request back.
  subscriber->subscription()->request(Demand::max(1));
  ASSERT_TRUE(subscriber->waitForCompletion());
  ASSERT_EQ(subscriber->values().size(), 1u);
  EXPECT_TRUE(subscriber->values()[0].value());
}

TEST_F(DataResponsePublisherTest, DemandsArrivingTogetherDeliverTheResponseOnce) {
  const auto session = makeSession();
  const auto publisher = publishString(session->request(url("/get")), queue_);
  auto subscriber = std::make_shared<RecordingSubscriber<DataResponse<std::string>, Never>>();
  publisher.receive(subscriber);
  // Kept separately because the subscriber drops its own reference at completion, which may happen
  // while some threads are still asking. Each thread also captures its own copy.
  const auto subscription = subscriber->subscription();
  std::vector<std::thread> demanders;
  for (int i = 0; i < 8; ++i) {
    demanders.emplace_back([subscription] { subscription->request(Demand::max(1)); });
  }
  for (auto& t : demanders) t.join();
  ASSERT_TRUE(subscriber->waitForCompletion());
  // Demand that arrives after the completion must have no effect; the counts below would show a
  // second delivery.
  subscription->request(Demand::unlimited());
  settle(*session);
  // The queue is serial, so this empty block returns only after whatever was queued before it has
  // run. Without it a late second delivery could be missed.
  queue_->sync([] {});
  EXPECT_EQ(subscriber->values().size(), 1u);
  EXPECT_EQ(subscriber->callsAfterCompletion(), 0);
  // One parse event means that the response was serialized once, not merely that extra results
  // were dropped on the way to the subscriber.
  EXPECT_EQ(monitor_->count("requestDidParseResponseValue"), 1);
}

TEST_F(DataResponsePublisherTest, CancelBeforeDemandCancelsTheRequestAndDeliversNothing) {
  const auto session = makeSession();
  const auto publisher = publishData(session->request(url("/get")), queue_);
  auto subscriber = std::make_shared<RecordingSubscriber<DataResponse<SharedBytes>, Never>>();
  publisher.receive(subscriber);
  // No response handler is waiting yet, so cancelling reaches the request directly and the
  // subscriber hears nothing about it.
  subscriber->subscription()->cancel();
  // Demand after a cancel must not bring the subscription back to life. The subscriber still holds
  // the subscription, since no completion has come to release it.
  subscriber->subscription()->request(Demand::unlimited());
  ASSERT_TRUE(waitFor([&] { return monitor_->has("requestDidFinish"); }));
  settle(*session);
  queue_->sync([] {});
  EXPECT_TRUE(publisher.request()->isCancelled());
  EXPECT_TRUE(subscriber->values().empty());
  // Not even a completion arrives, unlike a cancel made while the request is running, which ends
  // with a response.
  EXPECT_FALSE(subscriber->completion());
}

TEST_F(DataResponsePublisherTest, CancelWhileRunningDeliversTheCancelledResponse) {
  const auto session = makeSession();
  // The endpoint holds its reply back for five seconds, which leaves time to cancel while the task
  // is in flight.
  const auto publisher = publishUnserialized(session->request(url("/delay/5")), queue_);
  auto subscriber =
      std::make_shared<RecordingSubscriber<DataResponse<SharedBytes>, Never>>(Demand::max(1));
  publisher.receive(subscriber);
  // Demand only sets the start going. Waiting for the task makes sure that the cancel meets a
  // running request and not one that is still being set up.
  ASSERT_TRUE(waitFor([&] { return publisher.request()->task() != nullptr; }));
  subscriber->subscription()->cancel();
  ASSERT_TRUE(subscriber->waitForCompletion());
  ASSERT_EQ(subscriber->values().size(), 1u);
  // The publisher's Failure is Never, so the cancellation cannot come as a failed completion; it
  // arrives as an ordinary value whose response carries the error.
  ASSERT_TRUE(subscriber->values()[0].error());
  EXPECT_TRUE(subscriber->values()[0].error()->isExplicitlyCancelledError());
}

TEST_F(DataResponsePublisherTest, ValueOfAFailedResponseEndsWithItsErrorAndNoValue) {
  const auto session = makeSession();
  // validate() turns the 500 status into the response's error, which is what the checks on the
  // validation reason below depend on.
  const auto publisher =
      publishDecodable<GetReply>(session->request(url("/status/500"))->validate(), queue_);

  // Shared with the sink: a wait that gives up leaves it to be called later
  // (a cancel while the request runs still delivers).
  struct Seen {
    std::vector<GetReply> values;
    std::optional<reactive::Completion<PNError>> completion;
    std::mutex mutex;
  };
  const auto seen = std::make_shared<Seen>();
  // Has to stay in scope during the wait, because destroying the cancellable cancels the
  // subscription.
  auto cancellable = reactive::sink(
      publisher.value(),
      [seen](const reactive::Completion<PNError>& c) {
        // The sink is called on `queue_` while the test thread polls the same fields, so both
        // sides take the mutex.
        std::lock_guard lock(seen->mutex);
        seen->completion.emplace(c);
      },
      [seen](const GetReply& v) {
        std::lock_guard lock(seen->mutex);
        seen->values.push_back(v);
      });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(seen->mutex);
    return seen->completion.has_value();
  }));
  // Held to the end of the test, since `completion` below is a reference into the shared state.
  std::lock_guard lock(seen->mutex);
  const auto& completion = seen->completion;
  EXPECT_TRUE(seen->values.empty());
  ASSERT_TRUE(completion->error());
  ASSERT_TRUE(completion->error()->responseValidationReason());
  EXPECT_EQ(completion->error()->responseValidationReason()->code, 500);
}

TEST_F(DataResponsePublisherTest, ResultOfAFailedResponseIsOneFailureThenFinished) {
  const auto session = makeSession();
  const auto publisher = publishData(session->request(url("/status/500"))->validate(), queue_);
  auto subscriber =
      std::make_shared<RecordingSubscriber<platform::Result<SharedBytes, PNError>, Never>>(
          Demand::unlimited());
  // Here the error stays inside the Result: the stream delivers one failed value and then finishes
  // normally. value() on the same kind of response would end with the error instead.
  publisher.result().receive(subscriber);
  ASSERT_TRUE(subscriber->waitForCompletion());
  ASSERT_EQ(subscriber->values().size(), 1u);
  EXPECT_TRUE(subscriber->values()[0].isFailure());
  EXPECT_TRUE(subscriber->completion()->isFinished());
}

TEST_F(DataResponsePublisherTest, ValueOfASuccessIsTheDecodedReply) {
  const auto session = makeSession();
  const auto publisher = publishDecodable<GetReply>(session->request(url("/get")), queue_);
  // A demand of one is enough, as the completion that follows the value needs none.
  auto subscriber = std::make_shared<RecordingSubscriber<GetReply, PNError>>(Demand::max(1));
  publisher.value().receive(subscriber);
  ASSERT_TRUE(subscriber->waitForCompletion());
  ASSERT_EQ(subscriber->values().size(), 1u);
  // httpbin echoes the requested address, so a match shows that the body was really decoded into
  // the struct.
  EXPECT_EQ(subscriber->values()[0].url, url("/get"));
  EXPECT_TRUE(subscriber->completion()->isFinished());
}

TEST_F(DataResponsePublisherTest, ResponsesArriveOnTheGivenQueueAndTheMainQueueByDefault) {
  const auto session = makeSession();
  // Shared with the sinks: a wait that gives up leaves them to be called
  // later, the second from a later test's pump of the main queue.
  struct Seen {
    std::atomic<bool> onQueue{false};
    std::atomic<bool> onMain{false};
    std::atomic<bool> done{false};
  };
  const auto seen = std::make_shared<Seen>();
  // The queue is captured as a copy of the pointer rather than through `this`, because the closure
  // may run after the fixture is gone.
  auto first = reactive::sink(publishData(session->request(url("/get")), queue_),
                              [seen, queue = queue_](const DataResponse<SharedBytes>&) {
                                seen->onQueue = queue->isCurrent();
                                // Set last: once the waiting thread sees `done`, the result stored
                                // before it is there to read.
                                seen->done = true;
                              });
  ASSERT_TRUE(waitFor([&] { return seen->done.load(); }));
  EXPECT_TRUE(seen->onQueue.load());

  // Cleared before the second request is made; otherwise the wait below would pass at once on the
  // first delivery.
  seen->done = false;
  // No queue is given, so delivery goes to the main queue and the wait below has to let that queue
  // run.
  auto second = reactive::sink(publishData(session->request(url("/get"))),
                               [seen](const DataResponse<SharedBytes>&) {
                                 seen->onMain = platform::dispatch::Queue::main()->isCurrent();
                                 seen->done = true;
                               });
  ASSERT_TRUE(waitFor([&] { return seen->done.load(); }));
  EXPECT_TRUE(seen->onMain.load());
}

}  // namespace
}  // namespace pneumatic::test
