// Continuations resumed with the project's Result and Error types.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/concurrency/continuation.h"
#include "platform/concurrency/task.h"
#include "platform/foundation/error.h"
#include "platform/foundation/result.h"

namespace platform {
namespace {

// The callable is taken by value, so it lives in the coroutine frame and the inner lambda can
// refer to it while the continuation is being handed over.
template <class T>
Task<T> awaitResumed(std::function<void(CheckedThrowingContinuation<T>)> resume) {
  co_return co_await withCheckedThrowingContinuation<T>(
      "operation", [&](CheckedThrowingContinuation<T> c) { resume(c); });
}

TEST(ContinuationResultTest, AResultsFailureIsThrownAsItsTypedError) {
  const Task<int> failed = awaitResumed<int>([](auto c) {
    // The failure is wrapped in a Result, yet get() must throw the error itself, with its code and
    // domain intact.
    c.resumeWith(Result<int>(failure(Error::make("NSURLErrorDomain", -999, "cancelled"))));
  });
  try {
    failed.get();
    // Reached only when get() returns normally; without this line a lost error would let the test
    // pass.
    ADD_FAILURE() << "no error thrown";
  } catch (const GenericError& error) {
    EXPECT_EQ(error.code(), -999);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  }

  EXPECT_EQ(awaitResumed<int>([](auto c) { c.resumeWith(Result<int>(success(4))); }).get(), 4);
  EXPECT_NO_THROW(awaitResumed<void>([](auto c) { c.resumeWith(Result<void>(success())); }).get());
}

TEST(ContinuationResultTest, AnErrorHandleIsThrownAsTheErrorItHolds) {
  // Here no Result is involved: the Error handle goes to resumeThrowing directly, and a
  // GenericError must still come out.
  const Task<int> failed =
      awaitResumed<int>([](auto c) { c.resumeThrowing(Error::make("NSPOSIXErrorDomain", 2)); });
  EXPECT_THROW(failed.get(), GenericError);
}

}  // namespace
}  // namespace platform
