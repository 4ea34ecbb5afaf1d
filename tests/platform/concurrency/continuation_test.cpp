/*
 * Checks how a coroutine that awaits a continuation goes on: with a value, with an error, from
 * inside the function that receives the continuation or from another thread. In the threaded tests
 * the coroutine parks its continuation in a Slot and suspends, and a second thread takes it out to
 * resume or drop it. The remaining tests break the rule of exactly one resume: a second one must
 * end the process, and a continuation dropped without any must write a report to stderr and fail
 * the task with ContinuationLeakedError.
 */
#include "platform/concurrency/continuation.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/concurrency/errors.h"
#include "platform/concurrency/task.h"
#include "tests/platform/concurrency/test_helpers.h"

namespace platform {
namespace {

using concurrency::testing::kPatience;
using concurrency::testing::Signal;

// Holds a continuation handed over by a coroutine until the test resumes it.
template <class C>
class Slot {
 public:
  // Stores the continuation before raising the signal, so a thread woken in take() finds it there.
  // The signal has its own mutex and is set after this one is released.
  void put(C continuation) {
    {
      const std::lock_guard lock(mutex_);
      continuation_ = std::move(continuation);
    }
    filled_.set();
  }
  C take() {
    EXPECT_TRUE(filled_.waitFor());
    const std::lock_guard lock(mutex_);
    C taken = std::move(*continuation_);
    // A moved-from optional still holds an object, so it is cleared here to leave nothing of the
    // continuation in the slot. The test that drops an unresumed continuation relies on this.
    continuation_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::optional<C> continuation_;
  Signal filled_;
};

TEST(CheckedContinuationTest, ResumedFromAnotherThreadTheCoroutineGoesOnThere) {
  Slot<CheckedContinuation<std::string>> slot;
  // Written by the coroutine on the resuming thread and read by the test only after that thread is
  // joined, so a plain variable is enough.
  std::thread::id continuedOn;
  auto body = [&]() -> Task<std::string> {
    std::string value = co_await withCheckedContinuation<std::string>(
        [&](CheckedContinuation<std::string> c) { slot.put(c); });
    continuedOn = std::this_thread::get_id();
    co_return value;
  };
  const Task<std::string> task = body();
  // The body has already run up to its suspension and filled the slot, but nobody has resumed it
  // yet.
  EXPECT_FALSE(task.isDone());

  std::thread::id resumer;
  std::thread thread([&] {
    resumer = std::this_thread::get_id();
    // The rest of the coroutine runs inside this resume() call, which is why both thread ids must
    // match below.
    slot.take().resume("hello");
  });
  thread.join();
  EXPECT_EQ(task.get(), "hello");
  EXPECT_EQ(continuedOn, resumer);
}

TEST(CheckedContinuationTest, AResumeInsideTheFunctionDoesNotSuspend) {
  auto body = []() -> Task<int> {
    // Covers the void form and, on the next line, the form with a value; each is resumed before
    // its function returns.
    co_await withCheckedContinuation<void>([](CheckedContinuation<void> c) { c.resume(); });
    co_return co_await withCheckedContinuation<int>([](auto c) { c.resume(9); });
  };
  const Task<int> task = body();
  EXPECT_TRUE(task.isDone());  // finished before the call returned
  EXPECT_EQ(task.get(), 9);
}

// A stand-in with the shape of platform::Result (isSuccess / value()).
struct FakeResult {
  std::optional<int> success;
  bool isSuccess() const { return success.has_value(); }
  int value() && {
    // std::invalid_argument derives from std::logic_error, so the failed result fits the same
    // expectation as the other error cases.
    if (!success) throw std::invalid_argument("failed result");
    return *success;
  }
};

TEST(CheckedContinuationTest, ThrowingContinuationsDeliverValuesAndErrors) {
  using Resume = std::function<void(const CheckedThrowingContinuation<int>&)>;
  // Each case pairs one way of resuming with its outcome. An empty value means that get() must
  // throw, so the five rows share one loop body.
  struct Case {
    const char* name;
    Resume resume;
    std::optional<int> value;  // else: std::logic_error (or a subclass) expected
  };
  const Case cases[] = {
      {"value", [](const auto& c) { c.resume(1); }, 1},
      {"exception object", [](const auto& c) { c.resumeThrowing(std::logic_error("x")); },
       std::nullopt},
      {"exception_ptr",
       [](const auto& c) { c.resumeThrowing(std::make_exception_ptr(std::logic_error("x"))); },
       std::nullopt},
      {"successful result", [](const auto& c) { c.resumeWith(FakeResult{2}); }, 2},
      {"failed result", [](const auto& c) { c.resumeWith(FakeResult{std::nullopt}); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot<CheckedThrowingContinuation<int>> slot;
    auto body = [&]() -> Task<int> {
      co_return co_await withCheckedThrowingContinuation<int>(
          "operation", [&](CheckedThrowingContinuation<int> k) { slot.put(k); });
    };
    const Task<int> task = body();
    // The continuation is taken and resumed on this thread. After the join the outcome is settled
    // and the slot, the closure and the task can go out of scope.
    std::thread resumer([&] { c.resume(slot.take()); });
    resumer.join();
    if (c.value) {
      EXPECT_EQ(task.get(), *c.value);
    } else {
      EXPECT_THROW(task.get(), std::logic_error);
    }
  }
}

TEST(CheckedContinuationTest, AnExceptionFromTheFunctionIsTheResult) {
  auto body = []() -> Task<int> {
    // The continuation is dropped unresumed when the function throws, yet the awaiting coroutine
    // must see the function's own exception and not ContinuationLeakedError.
    co_return co_await withCheckedThrowingContinuation<int>(
        [](CheckedThrowingContinuation<int>) { throw std::out_of_range("from the function"); });
  };
  EXPECT_THROW(body().get(), std::out_of_range);
}

TEST(CheckedContinuationTest, NamesDefaultToTheCallingFunction) {
  std::string explicitName;
  std::string defaultName;
  auto body = [&]() -> Task<void> {
    co_await withCheckedContinuation<void>("fetch(id:)", [&](CheckedContinuation<void> c) {
      explicitName = c.name();
      c.resume();
    });
    // No name is given here, so the continuation has to take one from the place of the call.
    co_await withCheckedContinuation<void>([&](CheckedContinuation<void> c) {
      defaultName = c.name();
      c.resume();
    });
  };
  body().get();
  EXPECT_EQ(explicitName, "fetch(id:)");
  // Searches for a part of the name because compilers spell the full name of a lambda inside a
  // test body differently. The test's name is part of the class that gtest generates, so it
  // appears in that spelling.
  EXPECT_NE(defaultName.find("NamesDefaultToTheCallingFunction"), std::string::npos) << defaultName;
}

TEST(CheckedContinuationDeathTest, ASecondResumeStopsTheProcessNamingTheContinuation) {
  // In this style gtest starts the test binary again for each death test instead of only forking,
  // which suits a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto resumeTwice = [] {
    auto body = []() -> Task<int> {
      co_return co_await withCheckedContinuation<int>("fetch(id:)", [](auto c) {
        // Copies stand for the same continuation, so a resume through the copy counts as the
        // second one even though this object was never resumed itself.
        const auto copy = c;
        c.resume(1);
        copy.resume(2);
      });
    };
    (void)body();
  };
  // The statement runs in a child process, so the test itself goes on afterwards. The message is
  // matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(resumeTwice(),
               "Fatal error: the continuation of fetch\\(id:\\) was resumed more than once");

  auto resumeAfterThrowing = [] {
    auto body = []() -> Task<int> {
      co_return co_await withCheckedThrowingContinuation<int>("login(with:)", [](auto c) {
        // An error uses up the single resume just as a value does, so the value on the next line
        // is already one too many.
        c.resumeThrowing(std::runtime_error("first"));
        c.resume(2);
      });
    };
    (void)body();
  };
  EXPECT_DEATH(resumeAfterThrowing(),
               "continuation of login\\(with:\\) was resumed more than once");
}

TEST(CheckedContinuationTest, AContinuationDroppedUnresumedIsReportedAndFailsTheTask) {
  // Dropped inside the function, before the coroutine suspended.
  ::testing::internal::CaptureStderr();
  // The function ignores its argument and returns, so the continuation ends unresumed. The stderr
  // capture is already on, because calling this runs the body at once.
  auto neverStored = []() -> Task<int> {
    co_return co_await withCheckedContinuation<int>("neverStored", [](auto) {});
  };
  const Task<int> first = neverStored();
  try {
    first.get();
    ADD_FAILURE() << "no ContinuationLeakedError";
  } catch (const ContinuationLeakedError& error) {
    EXPECT_EQ(error.continuationName(), "neverStored");
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("the continuation of neverStored was destroyed without being resumed"),
            std::string::npos)
      << report;
}

TEST(CheckedContinuationTest, AContinuationDroppedWhileItsTaskWaitsFailsTheTaskLater) {
  ::testing::internal::CaptureStderr();
  Slot<CheckedThrowingContinuation<int>> slot;
  auto body = [&]() -> Task<int> {
    co_return co_await withCheckedThrowingContinuation<int>(
        "dataTask(automaticallyCancelling:forResponse:)",
        [&](CheckedThrowingContinuation<int> c) { slot.put(c); });
  };
  const Task<int> task = body();
  // The returned continuation is discarded, so it is destroyed unresumed at the end of this
  // statement, on this thread and while the coroutine is suspended.
  std::thread dropper([&] { (void)slot.take(); });
  dropper.join();

  // Resumed on the global queue, not inside the destructor that noticed.
  ASSERT_TRUE(task.waitFor(kPatience));
  EXPECT_THROW(task.get(), ContinuationLeakedError);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Warning: the continuation of "
                        "dataTask(automaticallyCancelling:forResponse:) was destroyed"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace platform
