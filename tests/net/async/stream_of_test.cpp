// StreamOf on its own: each iterator runs the builder anew, iterator copies
// share one end, and the end finishes the producers' side and runs
// onTermination once.
#include "net/async/stream_of.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/concurrency/task.h"

namespace pneumatic {
namespace {

using Continuation = StreamOf<int>::Continuation;

// Takes the iterator by value so that the coroutine frame owns a copy for as long as it runs; a
// reference to the caller's temporary could dangle across a suspension. An empty optional from
// next ends the loop.
platform::Task<std::vector<int>> collect(StreamOf<int>::Iterator iterator) {
  std::vector<int> values;
  while (std::optional<int> value = co_await iterator.next()) values.push_back(*value);
  co_return values;
}

TEST(StreamOfTest, EveryIteratorRunsTheBuilderAndGetsItsOwnValues) {
  std::atomic<int> builds{0};
  const StreamOf<int> stream(platform::BufferingPolicy::unbounded(), nullptr,
                             [&builds](Continuation continuation) {
                               // The build number sets how many values are yielded, so the results
                               // tell the runs apart: the first gives {0}, the second {0, 1}.
                               const int n = ++builds;
                               for (int i = 0; i < n; ++i) (void)continuation.yield(i);
                               continuation.finish();
                             });
  EXPECT_EQ(builds.load(), 0);  // inert until iterated
  const auto first = collect(stream.makeAsyncIterator()).get();
  const auto second = collect(stream.makeAsyncIterator()).get();
  EXPECT_EQ(first, std::vector<int>{0});
  EXPECT_EQ(second, (std::vector<int>{0, 1}));
  EXPECT_EQ(builds.load(), 2);
}

TEST(StreamOfTest, TheEndComesWhenTheLastIteratorCopyGoes) {
  std::atomic<int> terminations{0};
  std::optional<Continuation> producer;
  // The builder only stores its continuation, which lets the test yield after the builder has
  // returned.
  const StreamOf<int> stream(platform::BufferingPolicy::unbounded(), [&] { ++terminations; },
                             [&producer](Continuation continuation) { producer = continuation; });
  {
    auto iterator = stream.makeAsyncIterator();
    {
      const auto copy = iterator;
      // Set already, before any call to next: making the iterator is what runs the builder.
      ASSERT_TRUE(producer);
      EXPECT_TRUE(producer->yield(1).isEnqueued());
    }
    // One copy is gone: the stream still takes values.
    EXPECT_EQ(terminations.load(), 0);
    EXPECT_TRUE(producer->yield(2).isEnqueued());
  }
  EXPECT_EQ(terminations.load(), 1);
  // The test still holds the continuation, but producers do not keep the stream open; only
  // iterators do.
  EXPECT_FALSE(producer->yield(3).isEnqueued());
}

TEST(StreamOfTest, BufferingPolicyIsPassedToThePlatformStream) {
  const StreamOf<int> stream(platform::BufferingPolicy::bufferingNewest(2), nullptr,
                             [](Continuation continuation) {
                               // Runs to the end before anyone reads, so the buffer of two
                               // overflows: of 0 to 4 only 3 and 4 remain. Finishing does not
                               // discard them, and the reader still gets both.
                               for (int i = 0; i < 5; ++i) (void)continuation.yield(i);
                               continuation.finish();
                             });
  EXPECT_EQ(collect(stream.makeAsyncIterator()).get(), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace pneumatic
