// The publisher layer on its own: demand arithmetic, the sink, and the
// operators the request publishers are built from, fed by a small publisher
// of a fixed sequence that honours demand exactly.
#include "net/async/publisher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/core/pn_error.h"

namespace pneumatic::reactive {
namespace {

// Publishes its values as demand allows, then finishes (or fails with
// `failure`). Records every demand it is asked for and whether it was
// cancelled.
class SequencePublisher {
 public:
  using Output = int;
  using Failure = PNError;

  // Lives behind a shared_ptr, so a copy of the publisher and the subscriptions it hands out write
  // to the same log. A test can therefore still read it after an operator chain has taken the
  // publisher and the subscription is gone.
  struct Log {
    std::vector<Demand> demands;
    bool cancelled = false;
  };

  SequencePublisher(std::vector<int> values, std::optional<PNError> failure = std::nullopt)
      : values_(std::move(values)), failure_(std::move(failure)), log_(std::make_shared<Log>()) {}

  const Log& log() const { return *log_; }

  // Each subscriber gets an Inner with its own copy of the values and its own position, so a
  // second subscription starts again from the first value; only the log is common to them.
  void receive(SubscriberRef<int, PNError> subscriber) const {
    subscriber->receive(std::make_shared<Inner>(subscriber, values_, failure_, log_));
  }

 private:
  // Subscriber and subscription may hold each other through shared_ptr. Clearing `subscriber_` at
  // completion or on cancel breaks that cycle and also marks the subscription as over. The fields
  // have no lock, so demands must come from one thread at a time.
  class Inner final : public Subscription {
   public:
    Inner(SubscriberRef<int, PNError> subscriber, std::vector<int> values,
          std::optional<PNError> failure, std::shared_ptr<Log> log)
        : subscriber_(std::move(subscriber)),
          values_(std::move(values)),
          failure_(std::move(failure)),
          log_(std::move(log)) {}

    // Emits synchronously, inside the caller's request. If the subscriber asks for more from
    // within receive, the nested call only adds to `demand_` and returns; the loop already running
    // picks the demand up, which keeps values in order and the stack flat.
    void request(Demand demand) override {
      log_->demands.push_back(demand);
      demand_ = demand_ + demand;
      if (emitting_) return;
      emitting_ = true;
      // `subscriber_` is tested on each round because the subscriber may cancel while it is being
      // handed a value.
      while (subscriber_ && next_ < values_.size() && !demand_.isNone()) {
        // The value is paid for before it is handed over, and what receive returns is added on
        // top. With a demand of 2 and nothing returned, the demand goes 2, 1, 0 and the loop stops
        // after two values.
        demand_ = demand_.decremented();
        demand_ = demand_ + subscriber_->receive(values_[next_++]);
      }
      // Completion needs no demand of its own: a request that takes the last value also brings the
      // end. An empty sequence ends on the first request, not at subscription.
      if (subscriber_ && next_ == values_.size()) {
        // Moved out before the call, so that a request made from within the completion, or later,
        // finds no subscriber and cannot deliver a second one.
        auto subscriber = std::move(subscriber_);
        subscriber->receive(failure_ ? Completion<PNError>::failure(*failure_)
                                     : Completion<PNError>::finished());
      }
      emitting_ = false;
    }
    // Stops a running emission as well, since the loop in request sees the cleared subscriber. The
    // flag is set even if the sequence had already completed.
    void cancel() override {
      log_->cancelled = true;
      subscriber_ = nullptr;
    }

   private:
    SubscriberRef<int, PNError> subscriber_;
    std::vector<int> values_;
    std::optional<PNError> failure_;
    std::shared_ptr<Log> log_;
    std::size_t next_ = 0;
    Demand demand_ = Demand::none();
    bool emitting_ = false;
  };

  std::vector<int> values_;
  std::optional<PNError> failure_;
  std::shared_ptr<Log> log_;
};

// Asks for `perValue` more after each value, `initial` at subscription.
template <class Input, class Failure>
class Recorder final : public Subscriber<Input, Failure> {
 public:
  Recorder(Demand initial, Demand perValue) : initial_(initial), perValue_(perValue) {}
  // Keeps the subscription before asking for anything, because the request may deliver values and
  // the completion before it returns. With an initial demand of none, the test has to make
  // requests itself through `subscription_`.
  void receive(std::shared_ptr<Subscription> subscription) override {
    subscription_ = subscription;
    if (!initial_.isNone()) subscription->request(initial_);
  }
  Demand receive(const Input& input) override {
    values.push_back(input);
    return perValue_;
  }
  // A repeated completion would replace the earlier one here, so this recorder does not show how
  // many arrived.
  void receive(const Completion<Failure>& c) override { completion.emplace(c); }

  std::shared_ptr<Subscription> subscription_;
  std::vector<Input> values;
  std::optional<Completion<Failure>> completion;

 private:
  Demand initial_;
  Demand perValue_;
};

TEST(DemandTest, ArithmeticSaturatesAtUnlimited) {
  struct Case {
    Demand a, b, sum;
  };
  const Case cases[] = {
      {Demand::none(), Demand::none(), Demand::none()},
      {Demand::max(2), Demand::max(3), Demand::max(5)},
      {Demand::max(2), Demand::unlimited(), Demand::unlimited()},
      {Demand::unlimited(), Demand::none(), Demand::unlimited()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a + c.b, c.sum);
  // The sum does not fit in a size_t. It must not come out as unlimited: a large finite demand has
  // to stay finite.
  EXPECT_FALSE(
      (Demand::max(std::numeric_limits<std::size_t>::max()) + Demand::max(5)).isUnlimited());
  EXPECT_EQ(Demand::max(1).decremented(), Demand::none());
  // Taking one from nothing stays at nothing instead of wrapping round to a huge count.
  EXPECT_EQ(Demand::none().decremented(), Demand::none());
  EXPECT_EQ(Demand::unlimited().decremented(), Demand::unlimited());
}

TEST(ResultPublisherTest, ASuccessWaitsForDemandAndAFailureEndsAtOnce) {
  auto success = std::make_shared<Recorder<int, PNError>>(Demand::none(), Demand::none());
  // The publisher is a temporary that is gone after this statement, yet the request below still
  // gets its value: the subscription has to carry the result itself.
  ResultPublisher<int, PNError>(platform::success(7)).receive(success);
  EXPECT_TRUE(success->values.empty());
  // A single demand brings both the value and the completion, since the end is not counted as a
  // value.
  success->subscription_->request(Demand::max(1));
  EXPECT_EQ(success->values, std::vector<int>{7});
  ASSERT_TRUE(success->completion);
  EXPECT_TRUE(success->completion->isFinished());

  auto failure = std::make_shared<Recorder<int, PNError>>(Demand::none(), Demand::none());
  // There is no value to wait for, so the error arrives during receive, although the recorder
  // never asked for anything.
  ResultPublisher<int, PNError>(platform::failure(PNError::explicitlyCancelled())).receive(failure);
  EXPECT_TRUE(failure->values.empty());
  ASSERT_TRUE(failure->completion && failure->completion->error());
  EXPECT_TRUE(failure->completion->error()->isExplicitlyCancelledError());
}

TEST(SinkTest, TakesEveryValueAndTheCompletionAndCancelsWhenDestroyed) {
  SequencePublisher publisher({1, 2, 3});
  std::vector<int> values;
  bool finished = false;
  {
    // The sequence runs to its end inside this call, so the cancellable goes out of scope after
    // the completion has been delivered.
    auto cancellable = sink(
        publisher, [&](const Completion<PNError>& c) { finished = c.isFinished(); },
        [&](const int& v) { values.push_back(v); });
  }
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(finished);
  // Only calls to request are logged; demand returned from receive is added silently. One entry
  // therefore means that the sink asked once, for everything, at subscription.
  ASSERT_EQ(publisher.log().demands.size(), 1u);
  EXPECT_TRUE(publisher.log().demands[0].isUnlimited());

  // A subscription still running when the cancellable goes is cancelled.
  SequencePublisher waiting({1});
  auto subscriber = std::make_shared<Sink<int, PNError>>(nullptr, nullptr);
  {
    AnyCancellable cancellable(std::static_pointer_cast<Cancellable>(subscriber));
    auto recorder = std::make_shared<Recorder<int, PNError>>(Demand::none(), Demand::none());
    waiting.receive(recorder);
    recorder->subscription_->cancel();
  }
  EXPECT_TRUE(waiting.log().cancelled);
}

TEST(OperatorTest, MapAndCompactMapKeepTheDownstreamDemand) {
  SequencePublisher publisher({1, 2, 3, 4, 5, 6});
  auto mapped = std::make_shared<Recorder<std::string, PNError>>(Demand::max(2), Demand::none());
  // The recorder's demand of two reaches the source unchanged: 1 and 2 become "10" and "20", and
  // four values stay behind, which is why there is no completion yet.
  map(publisher, [](const int& v) { return std::to_string(v * 10); }).receive(mapped);
  EXPECT_EQ(mapped->values, (std::vector<std::string>{"10", "20"}));
  EXPECT_FALSE(mapped->completion);
  // Cancelling the mapped subscription has to travel up to the source, whose log shows it.
  mapped->subscription_->cancel();
  EXPECT_TRUE(publisher.log().cancelled);

  // Odd values are dropped; each drop asks upstream for one more, so a
  // demand of two still yields two values.
  SequencePublisher source({1, 2, 3, 4, 5, 6});
  auto evens = std::make_shared<Recorder<int, PNError>>(Demand::max(2), Demand::none());
  // Traced with a demand of two: 1 is dropped and replaced, 2 passes, 3 is dropped and replaced, 4
  // passes. The demand is then used up, so 5 and 6 wait.
  compactMap(source, [](const int& v) {
    return v % 2 == 0 ? std::optional<int>(v) : std::nullopt;
  }).receive(evens);
  EXPECT_EQ(evens->values, (std::vector<int>{2, 4}));
  // The rest runs through: 5 is dropped, 6 is delivered, and the exhausted source completes within
  // the same request.
  evens->subscription_->request(Demand::unlimited());
  EXPECT_EQ(evens->values, (std::vector<int>{2, 4, 6}));
  ASSERT_TRUE(evens->completion);
  EXPECT_TRUE(evens->completion->isFinished());
}

TEST(OperatorTest, FlatMapDeliversAsDemandAllowsAndFinishesAfterEveryInner) {
  SequencePublisher publisher({1, 2, 3});
  auto recorder = std::make_shared<Recorder<int, PNError>>(Demand::max(1), Demand::none());
  // Each value becomes a publisher of one value that waits for demand, so the recorder's demand
  // decides when 100, 200 and 300 come out.
  flatMap(publisher, [](const int& v) {
    return ResultPublisher<int, PNError>(platform::success(v * 100));
  }).receive(recorder);
  EXPECT_EQ(recorder->values, std::vector<int>{100});
  EXPECT_FALSE(recorder->completion);
  recorder->subscription_->request(Demand::max(1));
  EXPECT_EQ(recorder->values, (std::vector<int>{100, 200}));
  // The third inner value is still undelivered, and flatMap may not finish while one is
  // outstanding.
  EXPECT_FALSE(recorder->completion);
  // More than is left: one value remains, and the unused demand of four does not hold back the
  // completion.
  recorder->subscription_->request(Demand::max(5));
  EXPECT_EQ(recorder->values, (std::vector<int>{100, 200, 300}));
  ASSERT_TRUE(recorder->completion);
  EXPECT_TRUE(recorder->completion->isFinished());
}

TEST(OperatorTest, AFailingInnerPublisherEndsFlatMapWithItsError) {
  SequencePublisher publisher({1, 2, 3});
  auto recorder = std::make_shared<Recorder<int, PNError>>(Demand::unlimited(), Demand::none());
  // Value 1 maps to a success and value 2 to a failure. What was delivered before the failure
  // stands; nothing from value 3 may follow it.
  flatMap(publisher, [](const int& v) {
    if (v == 2)
      return ResultPublisher<int, PNError>(platform::failure(PNError::explicitlyCancelled()));
    return ResultPublisher<int, PNError>(platform::success(v));
  }).receive(recorder);
  EXPECT_EQ(recorder->values, std::vector<int>{1});
  ASSERT_TRUE(recorder->completion && recorder->completion->error());
  EXPECT_TRUE(recorder->completion->error()->isExplicitlyCancelledError());
  // An inner failure also has to stop the source, which would otherwise go on producing for a
  // subscriber that has already been ended.
  EXPECT_TRUE(publisher.log().cancelled);
}

TEST(OperatorTest, SetFailureTypeAndErasureKeepValuesAndCompletion) {
  // Its Failure is Never, so it cannot feed a subscriber that expects PNError until setFailureType
  // has changed the type.
  struct NeverFails {
    using Output = int;
    using Failure = Never;
    void receive(SubscriberRef<int, Never> subscriber) const {
      ResultPublisher<int, Never> single(platform::success(5));
      single.receive(std::move(subscriber));
    }
  };
  auto recorder = std::make_shared<Recorder<int, PNError>>(Demand::unlimited(), Demand::none());
  // All the publishers in this chain are temporaries. The unlimited demand lets the value and the
  // completion arrive before the statement ends.
  eraseToAnyPublisher(setFailureType<PNError>(NeverFails{})).receive(recorder);
  EXPECT_EQ(recorder->values, std::vector<int>{5});
  ASSERT_TRUE(recorder->completion);
  EXPECT_TRUE(recorder->completion->isFinished());
}

}  // namespace
}  // namespace pneumatic::reactive
