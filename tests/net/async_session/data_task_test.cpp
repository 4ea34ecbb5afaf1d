// Awaitable data tasks against httpbin: values, shared responses, failures,
// and the cancellation chain from an awaiting coroutine to the request.
#include "net/async/data_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/net/async_session/async_test_support.h"

namespace pneumatic::test {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps a session's request in a task value whose value(), result() and response() give
// awaitables, and blocks in finish() until one of them ends. The request runs once and its
// response is kept, so several awaiters, late readers and repeated calls see the same outcome.
// Cancellation reaches the request by two routes: through an awaiting coroutine, which counts only
// for a task made with the automatic flag, and through cancel() on the task, which works with
// either setting. With a default session, making the task is enough to start the request; with
// immediate start turned off, resume() has to be called.
class DataTaskTest : public AsyncSessionTest {};

// A data serializer that counts its runs, in a count it shares: the request
// holds the serializer, and may run it after a test whose wait gave up.
class CountingSerializer final {
 public:
  using SerializedObject = std::string;
  explicit CountingSerializer(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
  std::string serialize(const std::optional<platform::URLRequest>& request,
                        const HTTPResponseRef& response, const std::optional<Bytes>& data,
                        const std::optional<platform::Error>& error) const {
    // The pointer is const but the count behind it is not, so this const method may still add to
    // it. The count is atomic because the run need not be on the thread that reads it.
    ++*runs_;
    return StringResponseSerializer().serialize(request, response, data, error);
  }

 private:
  const std::shared_ptr<std::atomic<int>> runs_;
};

TEST_F(DataTaskTest, ValueIsTheDecodedReplyOfGet) {
  const auto session = makeSession();
  const auto task = serializingDecodable<GetReply>(session->request(url("/get?probe=1")));
  const GetReply reply = finish(task.value());
  EXPECT_EQ(reply.url, url("/get?probe=1"));
  EXPECT_EQ(reply.origin, "127.0.0.1");
  EXPECT_FALSE(reply.headers.empty());

  // The same call with a JSON type as target keeps the whole document, so a field can be read
  // without a struct for it.
  const auto json =
      finish(serializingDecodable<nlohmann::json>(session->request(url("/get"))).value());
  EXPECT_EQ(json.at("url"), url("/get"));
}

TEST_F(DataTaskTest, DataStringAndResultFormsSeeTheSameBody) {
  const auto session = makeSession();
  const auto request = session->request(url("/base64/SGVsbG8sIGFzeW5jIQ=="));
  // Both tasks hang on one request, so its single body is serialized twice, once as bytes and once
  // as text.
  const auto data = serializingData(request);
  const auto text = serializingString(request);
  EXPECT_EQ(textOf(finish(data.value())), "Hello, async!");
  EXPECT_EQ(finish(text.value()), "Hello, async!");
  // Third read in this test but the second of this task: result() wraps the kept outcome where
  // value() returned the bare string.
  const auto result = finish(text.result());
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(*result.success(), "Hello, async!");
}

TEST_F(DataTaskTest, TwoAwaitersShareOneSerializerRun) {
  const auto session = makeSession();
  const auto runs = std::make_shared<std::atomic<int>>(0);
  const auto task = serializingResponse(session->request(url("/uuid")),
                                        std::make_shared<const CountingSerializer>(runs));
  // Both coroutines are spawned before either is waited for, so they can be pending on the task at
  // the same time.
  auto first = platform::spawn([task]() -> platform::Task<std::string> {
    const auto value = task.value();
    co_return co_await value;
  });
  auto second = platform::spawn([task]() -> platform::Task<std::string> {
    const auto value = task.value();
    co_return co_await value;
  });
  const std::string a = finish(first);
  const std::string b = finish(second);
  // The endpoint makes a new identifier for each request, so equal bodies mean that one exchange
  // served both awaiters.
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("uuid"), std::string::npos);
  // A late reader gets the kept response without another run.
  EXPECT_EQ(finish(task.value()), a);
  // Equal strings alone would not prove this, since two runs over one body give the same text;
  // only the count tells them apart.
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(DataTaskTest, AFailedSerializationThrowsFromValueButNotFromResponse) {
  const auto session = makeSession();
  // validate() is what turns the 404 status into an error. response() carries that error as data,
  // while value() on the same task throws it.
  const auto task =
      serializingDecodable<GetReply>(session->request(url("/status/404"))->validate());
  const auto response = finish(task.response());
  ASSERT_TRUE(response.error());
  ASSERT_TRUE(response.error()->responseValidationReason());
  EXPECT_EQ(response.error()->responseValidationReason()->code, 404);
  try {
    (void)finish(task.value());
    // Reached only when nothing was thrown; without it a value() that returned normally would pass
    // the test unnoticed.
    ADD_FAILURE() << "value() did not throw";
  } catch (const PNError& error) {
    ASSERT_TRUE(error.responseValidationReason());
    EXPECT_EQ(error.responseValidationReason()->code, 404);
  }

  // No validate() here: the request itself succeeds and the HTML body fails to decode, so the
  // reason is serialization, not validation. The task is a temporary, gone after this statement,
  // yet the awaitable still delivers.
  const auto decodeFailure =
      serializingDecodable<GetReply>(session->request(url("/html"))).response();
  const auto failed = finish(decodeFailure);
  ASSERT_TRUE(failed.error());
  ASSERT_TRUE(failed.error()->responseSerializationReason());
  EXPECT_EQ(failed.error()->responseSerializationReason()->kind,
            PNError::ResponseSerializationFailureReason::Kind::decodingFailed);
}

// Starts a coroutine awaiting the task's response, lets the request get under
// way, then cancels the coroutine.
DataResponse<std::string> cancelAwaiter(const DataTask<std::string>& task) {
  auto awaiter = platform::spawn([task]() -> platform::Task<DataResponse<std::string>> {
    const auto response = task.response();
    co_return co_await response;
  });
  // Waits until the session task exists, so that the cancel meets a request under way. EXPECT,
  // because a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(waitFor([&] { return task.request()->task() != nullptr; }));
  awaiter.cancel();
  // A cancelled awaiter still returns a response instead of throwing: the cancelled one if the
  // task is automatic, the normal one if not.
  return finish(awaiter);
}

TEST_F(DataTaskTest, CancellingTheAwaiterCancelsTheRequestWhenAutomatic) {
  const auto session = makeSession();
  const auto start = Clock::now();
  const auto task = serializingString(session->request(url("/delay/5")), true);
  const auto response = cancelAwaiter(task);
  // The server holds its reply for five seconds, so ending in under four shows that the cancel
  // ended the wait and not the reply.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(response.error()) << response.debugDescription();
  EXPECT_TRUE(response.error()->isExplicitlyCancelledError()) << response.debugDescription();
  EXPECT_TRUE(task.request()->isCancelled());
  // Every later reader sees the same cancelled response.
  EXPECT_TRUE(finish(task.response()).error()->isExplicitlyCancelledError());
}

TEST_F(DataTaskTest, CancellingTheAwaiterLeavesTheRequestWhenNotAutomatic) {
  const auto session = makeSession();
  // One second of delay leaves room to cancel the awaiter before the reply is there, and keeps the
  // wait for the full reply short.
  const auto task = serializingString(session->request(url("/delay/1")), false);
  const auto response = cancelAwaiter(task);
  ASSERT_TRUE(response.value()) << response.debugDescription();
  EXPECT_NE(response.value()->find("/delay/1"), std::string::npos);
  EXPECT_TRUE(task.request()->isFinished());
}

TEST_F(DataTaskTest, CancelOnTheTaskValueCancelsTheRequestWhateverTheSetting) {
  // The flag governs only what cancelling an awaiter does, so cancel() on the task must give the
  // same error for both values.
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    const auto session = makeSession();
    const auto task = serializingString(session->request(url("/delay/5")), automatic);
    ASSERT_TRUE(waitFor([&] { return task.request()->task() != nullptr; }));
    task.cancel();
    const auto response = finish(task.response());
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
  }
}

TEST_F(DataTaskTest, CancelAfterTheResponseChangesNothing) {
  const auto session = makeSession();
  const auto task = serializingString(session->request(url("/get")));
  ASSERT_TRUE(finish(task.response()).value());
  task.cancel();
  // The kept response still holds its value, and the request stays finished instead of turning
  // cancelled.
  EXPECT_TRUE(finish(task.response()).value());
  EXPECT_TRUE(task.request()->isFinished());
}

TEST_F(DataTaskTest, ATaskOfAFinishedRequestServesItsFinishedResponse) {
  const auto session = makeSession();
  const auto request = session->request(url("/base64/ZG9uZQ=="));
  // Shared: a wait that gives up leaves the handler on the main queue, for a
  // later test's pump.
  const auto first = std::make_shared<std::optional<DataResponse<SharedBytes>>>();
  request->responseData(platform::dispatch::Queue::main(), [first](const auto& r) { *first = r; });
  // Waits for both, as the handler having run does not by itself say that the request has reached
  // its finished state.
  ASSERT_TRUE(waitFor([&] { return first->has_value() && request->isFinished(); }));
  // The serializer is added after the end of the request and must still get the body that was
  // received.
  EXPECT_EQ(finish(serializingString(request).value()), "done");
}

TEST_F(DataTaskTest, ARequestNotStartedImmediatelyWaitsForResume) {
  SessionOptions options;
  options.startRequestsImmediately = false;
  const auto session = makeSession(options);
  const auto task = serializingString(session->request(url("/get")));
  // Asking for the response must not start the request, so the awaitable is taken before the
  // checks and finished after resume().
  const auto response = task.response();
  // Gives the session time to act, so that an unwanted start would show in the two checks below.
  settle(*session);
  EXPECT_FALSE(response.isDone());
  EXPECT_TRUE(task.request()->isInitialized());
  task.resume();
  EXPECT_TRUE(finish(response).value());
}

TEST_F(DataTaskTest, SuspendHoldsTheRequestUntilResume) {
  SessionOptions options;
  options.startRequestsImmediately = false;
  const auto session = makeSession(options);
  const auto task = serializingString(session->request(url("/get")));
  // Suspends a request that was never resumed; it must take the suspended state and still run to
  // its end after resume().
  task.suspend();
  EXPECT_TRUE(task.request()->isSuspended());
  task.resume();
  EXPECT_TRUE(finish(task.response()).value());
}

}  // namespace
}  // namespace pneumatic::test
