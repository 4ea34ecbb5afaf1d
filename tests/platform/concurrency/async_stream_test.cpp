/*
 * Exercises streams that join a producer handle, the continuation, to one consumer that awaits
 * next(). Most tests make such a pair, start drain() as the consumer, yield from this or another
 * thread, and compare what was seen with what each yield reported. TerminationLog records why a
 * stream ended and with which error, and so shows that the handler runs once per stream. A stream
 * can end from the producer side, reported as finished, or from the consumer side, reported as
 * cancelled. Whichever comes first settles the reason, and later yields report terminated.
 */
#include "platform/concurrency/async_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/task.h"
#include "tests/platform/concurrency/test_helpers.h"

namespace platform {
namespace {

using concurrency::testing::Gate;
using concurrency::testing::kPatience;
using concurrency::testing::Signal;

// What remaining() reports for a stream with no limit; it does not shrink as elements are
// buffered.
constexpr std::size_t kUnboundedRoom = std::numeric_limits<std::size_t>::max();

// Everything a stream's consumer saw until the end.
template <class Stream>
Task<std::vector<int>> drain(Stream& stream) {
  // The task holds a reference, so the stream has to outlive it unless it has already run to its
  // end. The loop tests whether an element is present, not its value, so a 0 does not stop it. An
  // error thrown by next() is not caught here and reaches whoever calls get().
  std::vector<int> seen;
  while (std::optional<int> element = co_await stream.next()) seen.push_back(*element);
  co_return seen;
}

// Records every termination handler call.
class TerminationLog {
 public:
  // The handler captures this, so the log must outlive the stream that holds it; the tests declare
  // the log first for that reason. The lock is needed because a stream may be ended on another
  // thread.
  TerminationHandler handler() {
    return [this](const Termination& termination) {
      const std::lock_guard lock(mutex_);
      reasons_.push_back(termination.reason);
      errors_.push_back(termination.error);
    };
  }
  std::vector<Termination::Reason> reasons() const {
    const std::lock_guard lock(mutex_);
    return reasons_;
  }
  // Null has two meanings here: no termination so far, or a last one that carried no error.
  std::exception_ptr lastError() const {
    const std::lock_guard lock(mutex_);
    return errors_.empty() ? nullptr : errors_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Termination::Reason> reasons_;
  std::vector<std::exception_ptr> errors_;
};

// What one yield() is expected to report.
struct Expect {
  YieldResult<int>::Kind kind;
  std::size_t value;  // remaining room when enqueued, the dropped element when dropped
};

Expect enqueued(std::size_t remaining) {
  return {YieldResult<int>::Kind::enqueued, remaining};
}
// The element shares the field that holds the room for enqueued yields, hence the cast; the test
// casts it back before comparing.
Expect dropped(int element) {
  return {YieldResult<int>::Kind::dropped, static_cast<std::size_t>(element)};
}

TEST(AsyncStreamTest, EachBufferingPolicyKeepsAndDropsTheRightElements) {
  struct Case {
    const char* name;
    BufferingPolicy policy;
    std::vector<Expect> yields;  // of the elements 1, 2, 3, ... with nobody waiting
    std::vector<int> consumed;
  };
  // The oldest policies refuse the new element and the newest ones push out the front of the
  // buffer. With bufferingNewest(3) and 1, 2, 3 stored, yielding 4 drops 1 and yielding 5 drops 2,
  // which leaves 3, 4, 5. With a limit of 0 both policies drop the element just yielded.
  const Case cases[] = {
      {"unbounded",
       BufferingPolicy::unbounded(),
       {enqueued(kUnboundedRoom), enqueued(kUnboundedRoom), enqueued(kUnboundedRoom),
        enqueued(kUnboundedRoom), enqueued(kUnboundedRoom)},
       {1, 2, 3, 4, 5}},
      {"bufferingOldest(3)",
       BufferingPolicy::bufferingOldest(3),
       {enqueued(2), enqueued(1), enqueued(0), dropped(4), dropped(5)},
       {1, 2, 3}},
      {"bufferingNewest(3)",
       BufferingPolicy::bufferingNewest(3),
       {enqueued(2), enqueued(1), enqueued(0), dropped(1), dropped(2)},
       {3, 4, 5}},
      {"bufferingOldest(1)",
       BufferingPolicy::bufferingOldest(1),
       {enqueued(0), dropped(2), dropped(3)},
       {1}},
      {"bufferingNewest(1)",
       BufferingPolicy::bufferingNewest(1),
       {enqueued(0), dropped(1), dropped(2)},
       {3}},
      {"bufferingOldest(0)", BufferingPolicy::bufferingOldest(0), {dropped(1), dropped(2)}, {}},
      {"bufferingNewest(0)", BufferingPolicy::bufferingNewest(0), {dropped(1), dropped(2)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stream, continuation] = AsyncStream<int>::makeStream(c.policy);
    int element = 0;
    for (const Expect& expect : c.yields) {
      const YieldResult<int> result = continuation.yield(++element);
      EXPECT_EQ(result.kind(), expect.kind) << "element " << element;
      if (result.isEnqueued()) {
        EXPECT_EQ(result.remaining(), expect.value);
      }
      if (result.isDropped()) {
        EXPECT_EQ(result.droppedElement(), static_cast<int>(expect.value));
      }
    }
    // The stream has to be finished before it is drained on this thread. Otherwise get() would
    // wait for an element that no one is left to send.
    continuation.finish();
    EXPECT_EQ(drain(stream).get(), c.consumed);
  }
}

TEST(AsyncStreamTest, AWaitingConsumerTakesTheElementWhateverThePolicy) {
  // An element handed straight to a waiting consumer does not use the buffer. That is why even a
  // limit of 0 accepts it, and why the remaining room is still the full limit afterwards.
  for (const BufferingPolicy policy :
       {BufferingPolicy::unbounded(), BufferingPolicy::bufferingOldest(0),
        BufferingPolicy::bufferingNewest(2)}) {
    auto [stream, continuation] = AsyncStream<int>::makeStream(policy);
    const Task<std::vector<int>> consumer = drain(stream);  // now waiting in next()
    const YieldResult<int> result = continuation.yield(42);
    EXPECT_TRUE(result.isEnqueued());
    EXPECT_EQ(result.remaining(),
              policy.kind == BufferingPolicy::Kind::unbounded ? kUnboundedRoom : policy.limit);
    continuation.finish();
    EXPECT_EQ(consumer.get(), std::vector<int>{42});
  }
}

TEST(AsyncStreamTest, YieldAfterTheEndReportsTerminated) {
  // The first pair is ended by its producer and the second by its consumer; a yield cannot tell
  // them apart.
  auto [finished, finishing] = AsyncStream<int>::makeStream();
  finishing.finish();
  EXPECT_TRUE(finishing.yield(1).isTerminated());

  auto [abandoned, producer] = AsyncStream<int>::makeStream();
  abandoned.cancel();
  EXPECT_TRUE(producer.yield(1).isTerminated());
}

TEST(AsyncStreamTest, ElementsFromAnotherThreadArriveInOrder) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  const Task<std::vector<int>> consumer = drain(stream);
  constexpr int kCount = 2000;
  // The copy is made by an init capture, as a structured binding cannot be captured directly by
  // older compilers. The outer continuation stays alive, so the stream ends here through the
  // explicit finish().
  std::thread producer([continuation = continuation] {
    for (int i = 0; i < kCount; ++i) continuation.yield(i);
    continuation.finish();
  });
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  producer.join();
  const std::vector<int> seen = consumer.get();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(AsyncStreamTest, TheBuildFunctionRunsAtOnce) {
  bool built = false;
  // The function is called inside the constructor, before anyone consumes, so its elements are
  // buffered and the stream is already finished when drain() starts.
  AsyncStream<int> stream(BufferingPolicy::unbounded(), [&](AsyncStream<int>::Continuation c) {
    built = true;
    c.yield(1);
    c.yield(2);
    c.finish();
  });
  EXPECT_TRUE(built);
  EXPECT_EQ(drain(stream).get(), (std::vector<int>{1, 2}));
}

TEST(AsyncStreamTest, TheTerminationHandlerRunsOnceOnFinish) {
  TerminationLog log;
  // Declared outside the block so that the task outlives the stream it drained. This works because
  // the stream is finished before drain() starts, so the task does not need to wait and is done
  // with its reference when the block ends.
  std::optional<Task<std::vector<int>>> consumer;
  {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.onTermination(log.handler());
    continuation.yield(1);
    continuation.finish();
    EXPECT_EQ(log.reasons(),
              std::vector{Termination::Reason::finished});  // at finish, not at drain
    // A repeated finish() is accepted and does not call the handler again.
    continuation.finish();
    consumer = drain(stream);
  }  // consumer and producer go away afterwards: no second call
  EXPECT_EQ(consumer->get(), std::vector<int>{1});
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::finished});
}

TEST(AsyncStreamTest, CancellingTheConsumingTaskEndsTheIterationAndTerminatesOnce) {
  TerminationLog log;
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  continuation.onTermination(log.handler());
  const Task<std::vector<int>> consumer = drain(stream);
  // The consumer is already waiting, so it receives the 1 before the cancellation and returns it.
  // Cancelling ends the iteration normally; get() does not throw.
  continuation.yield(1);

  std::thread canceller([&] { consumer.cancel(); });
  canceller.join();
  EXPECT_EQ(consumer.get(), std::vector<int>{1});
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::cancelled});

  EXPECT_TRUE(continuation.yield(2).isTerminated());
  // A finish() after the cancellation neither calls the handler again nor changes the recorded
  // reason.
  continuation.finish();
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::cancelled});
}

TEST(AsyncStreamTest, AnAlreadyCancelledConsumerGetsNothing) {
  TerminationLog log;
  // Named, not bound: clang 14 lambdas cannot capture structured bindings.
  auto made = AsyncStream<int>::makeStream();
  auto& stream = made.first;
  auto& continuation = made.second;
  continuation.onTermination(log.handler());
  continuation.yield(1);
  // The gate holds the consumer back until it has been cancelled, so its first call of next() is
  // made by a task that is already cancelled. The buffered 1 is then withheld, unlike an element
  // handed over before the cancellation.
  Gate gate;
  auto consume = [&]() -> Task<std::vector<int>> {
    co_await gate.wait();
    co_return co_await drain(stream);
  };
  const Task<std::vector<int>> consumer = consume();
  consumer.cancel();
  gate.open();
  EXPECT_EQ(consumer.get(), std::vector<int>{});
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::cancelled});
}

TEST(AsyncStreamTest, DestroyingTheConsumerTerminatesTheStream) {
  TerminationLog log;
  // This copy keeps a producer alive beyond the block. Without it the end could also come from the
  // last producer going away, which is reported as finished, and the test could not tell the two
  // causes apart.
  AsyncStream<int>::Continuation producer;
  {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.onTermination(log.handler());
    continuation.yield(1);
    producer = continuation;
  }
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::cancelled});
  EXPECT_TRUE(producer.yield(2).isTerminated());
}

TEST(AsyncStreamTest, AHandlerSetAfterTheEndRunsAtOnce) {
  TerminationLog log;
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  stream.cancel();
  // The handler arrives too late to be called by the end itself, so setting it must deliver the
  // stored reason at once.
  continuation.onTermination(log.handler());
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::cancelled});
}

TEST(AsyncStreamTest, TheStreamFinishesWhenItsLastProducerIsGone) {
  TerminationLog log;
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  continuation.onTermination(log.handler());
  const Task<std::vector<int>> consumer = drain(stream);
  {
    // The continuation is moved, not copied, so the closure owns the last producer and the stream
    // finishes when the thread destroys it. A copy left in this scope would keep the stream open
    // and the consumer waiting.
    std::thread producer([c = std::move(continuation)] { c.yield(7); });
    producer.join();
  }
  // The bounded wait turns a stream that does not finish into a failure here, where get() alone
  // would block.
  ASSERT_TRUE(consumer.waitFor(kPatience));
  EXPECT_EQ(consumer.get(), std::vector<int>{7});
  EXPECT_EQ(log.reasons(), std::vector{Termination::Reason::finished});
}

TEST(AsyncStreamTest, ForEachAwaitsAnAsynchronousBody) {
  // Named, not bound: clang 14 lambdas cannot capture structured bindings.
  auto made = AsyncStream<int>::makeStream();
  auto& stream = made.first;
  auto& continuation = made.second;
  for (int i = 1; i <= 3; ++i) continuation.yield(i);
  continuation.finish();

  std::vector<int> seen;
  // A coroutine lambda reads its captures from the closure object, not from its own frame. The
  // closure is therefore named, so that it lives until the task is done.
  auto consume = [&]() -> Task<void> {
    co_await stream.forEach([&](int value) -> Task<void> {
      seen.push_back(value);
      co_return;
    });
  };
  consume().get();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncThrowingStreamTest, TheErrorFollowsTheBufferedElements) {
  TerminationLog log;
  // Named, not bound: clang 14 lambdas cannot capture structured bindings.
  auto made = AsyncThrowingStream<int>::makeStream();
  auto& stream = made.first;
  auto& continuation = made.second;
  continuation.onTermination(log.handler());
  continuation.yield(1);
  continuation.yield(2);
  // An error does not overtake what is buffered: 1 and 2 are still delivered and next() throws
  // after them. To the handler this is a finished stream with an error attached, not a separate
  // reason, and it is told at once, before anything is consumed.
  continuation.finish(std::runtime_error("broken"));
  EXPECT_TRUE(continuation.yield(3).isTerminated());
  ASSERT_EQ(log.reasons(), std::vector{Termination::Reason::finished});
  EXPECT_TRUE(log.lastError() != nullptr);

  auto consume = [&]() -> Task<std::string> {
    // The text grows in the order of events: "12" from the elements, " then broken" from the
    // error, and ", then the end" from one more next() that returns empty.
    std::string seen;
    try {
      while (std::optional<int> element = co_await stream.next()) seen += std::to_string(*element);
    } catch (const std::runtime_error& error) {
      seen += std::string(" then ") + error.what();
    }
    // The error is thrown once; the stream has simply ended afterwards.
    if (!co_await stream.next()) seen += ", then the end";
    co_return seen;
  };
  EXPECT_EQ(consume().get(), "12 then broken, then the end");
}

TEST(AsyncThrowingStreamTest, AWaitingConsumerReceivesTheError) {
  auto [stream, continuation] = AsyncThrowingStream<int>::makeStream();
  // The consumer waits before the producer finishes, so the error resumes it directly and does not
  // go through the buffer. It leaves drain() uncaught and is thrown again by get().
  const Task<std::vector<int>> consumer = drain(stream);
  std::thread producer(
      [c = continuation] { c.finish(std::make_exception_ptr(std::logic_error("x"))); });
  producer.join();
  EXPECT_THROW(consumer.get(), std::logic_error);
}

TEST(AsyncStreamDeathTest, TwoConsumersWaitingAtOnceIsFatal) {
  // The threadsafe style runs the test program anew for the child process, which avoids forking
  // while other threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first drain() waits on an empty stream, so the second one makes the conflicting call to
  // next(). The lambda keeps these statements out of the macro argument.
  auto twoConsumers = [] {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    auto first = drain(stream);
    auto second = drain(stream);
  };
  EXPECT_DEATH(twoConsumers(), "next\\(\\) awaited by two consumers at once");
}

}  // namespace
}  // namespace platform
