// Adapter and retrier chains: order, the first failure or decisive answer
// ends a chain, empty chains pass through, and the combined constructor.
#include "net/features/request_interceptor.h"

#include <gtest/gtest.h>

namespace pneumatic {
namespace {

using Log = std::vector<std::string>;

// Builds an adapter that leaves two traces: its name in `log` when it runs, and its name in the
// X-Seen header of the request it passes on. The closure keeps a reference to `log`, so the log
// must outlive the adapter. With `fails` set it still logs, then completes with an error described
// as "<name> failed" and passes no request on.
std::shared_ptr<Adapter> adding(std::string name, Log& log, bool fails = false) {
  return makeAdapter([name, &log, fails](platform::URLRequest request,
                                         const std::shared_ptr<Session>&, AdaptCompletion done) {
    log.push_back(name);
    if (fails) {
      done(platform::failure(platform::Error::make("test", 1, name + " failed")));
      return;
    }
    const auto before = request.value("X-Seen");
    // Appending rather than replacing shows that each adapter got the previous one's result: after
    // A the header is "A", after B it is "A,B".
    request.setValue(before ? *before + "," + name : name, "X-Seen");
    done(platform::success(std::move(request)));
  });
}

// Builds a retrier that logs its name and gives a fixed answer at once. It reads none of its other
// arguments, which lets retryThrough() pass null for the request and session.
std::shared_ptr<Retrier> answering(std::string name, Log& log, RetryResult answer) {
  return makeRetrier([name, &log, answer](const std::shared_ptr<Request>&,
                                          const std::shared_ptr<Session>&, const platform::Error&,
                                          RetryCompletion done) {
    log.push_back(name);
    done(answer);
  });
}

platform::URLRequest adaptedRequest() {
  return platform::URLRequest(*platform::URL::parse("https://example.invalid/"));
}

// The completion writes to a local by reference and the result is read right after the call, so
// this works only for adapters that complete before adaptWithState() returns.
platform::Result<platform::URLRequest> adaptThrough(RequestAdapter& adapter) {
  std::optional<platform::Result<platform::URLRequest>> out;
  adapter.adaptWithState(adaptedRequest(), RequestAdapterState{UUID::random(), nullptr},
                         [&](platform::Result<platform::URLRequest> r) { out = std::move(r); });
  return std::move(*out);
}

// Has the same limit as adaptThrough(): the retrier must answer before retry() returns, or there
// is no value to read.
RetryResult retryThrough(RequestRetrier& retrier) {
  std::optional<RetryResult> out;
  retrier.retry(nullptr, nullptr, platform::Error::make("test", 2),
                [&](RetryResult r) { out = std::move(r); });
  return *out;
}

TEST(InterceptorChains, AdaptersRunInOrderOnEachOthersResultAndStopAtAFailure) {
  Log log;
  Interceptor chain(
      std::vector<std::shared_ptr<RequestAdapter>>{adding("A", log), adding("B", log)});
  const auto adapted = adaptThrough(chain);
  ASSERT_TRUE(adapted.isSuccess());
  EXPECT_EQ(adapted.success()->value("X-Seen"), "A,B");

  log.clear();
  // B logs before it fails, so it appears in the log; C would appear too if the chain went on
  // after the failure.
  Interceptor failing(std::vector<std::shared_ptr<RequestAdapter>>{
      adding("A", log), adding("B", log, true), adding("C", log)});
  const auto failed = adaptThrough(failing);
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error().localizedDescription(), "B failed");
  EXPECT_EQ(log, (Log{"A", "B"}));

  // With no adapters the request comes back equal to the one put in, and with no retriers the
  // answer is doNotRetry.
  Interceptor empty(std::vector<std::shared_ptr<RequestAdapter>>{});
  const auto same = adaptThrough(empty);
  ASSERT_TRUE(same.isSuccess());
  EXPECT_EQ(*same.success(), adaptedRequest());
  EXPECT_EQ(retryThrough(empty).kind(), RetryResult::Kind::doNotRetry);
}

TEST(InterceptorChains, TheFirstRetrierThatDecidesEndsTheChain) {
  Log log;
  // A plain doNotRetry only passes the question on, so R1 does not end the chain. R2's delay of
  // 1.5 does, and R3 is not asked although it would retry.
  Interceptor delayed({}, {answering("R1", log, RetryResult::doNotRetry()),
                           answering("R2", log, RetryResult::retryWithDelay(1.5)),
                           answering("R3", log, RetryResult::retry())});
  const auto result = retryThrough(delayed);
  EXPECT_EQ(result.kind(), RetryResult::Kind::retryWithDelay);
  EXPECT_EQ(result.delay(), 1.5);
  EXPECT_EQ(log, (Log{"R1", "R2"}));

  log.clear();
  // Unlike plain doNotRetry, doNotRetryWithError is decisive: R2 would retry but is never reached,
  // and the error with code 9 comes back unchanged.
  Interceptor withError(
      {}, {answering("R1", log, RetryResult::doNotRetryWithError(platform::Error::make("test", 9))),
           answering("R2", log, RetryResult::retry())});
  const auto ended = retryThrough(withError);
  EXPECT_EQ(ended.kind(), RetryResult::Kind::doNotRetryWithError);
  EXPECT_EQ(ended.error()->code(), 9);
  EXPECT_EQ(log, (Log{"R1"}));
}

TEST(InterceptorChains, InterceptorsJoinBothListsAfterThePlainOnes) {
  Log log;
  // One interceptor holding both an adapter and a retrier, both logging as "I", so its place in
  // each list of the combined chain can be seen.
  const auto both =
      std::make_shared<Interceptor>(adding("I", log), answering("I", log, RetryResult::retry()));
  Interceptor combined({adding("A", log)}, {answering("R", log, RetryResult::doNotRetry())},
                       {both});
  ASSERT_EQ(combined.adapters().size(), 2u);
  ASSERT_EQ(combined.retriers().size(), 2u);
  EXPECT_EQ(adaptThrough(combined).success()->value("X-Seen"), "A,I");
  EXPECT_EQ(retryThrough(combined).kind(), RetryResult::Kind::retry);
  // The first two entries come from adapting and the last two from retrying. R declines, so the
  // question reaches I, whose retry is the final answer.
  EXPECT_EQ(log, (Log{"A", "I", "R", "I"}));

  // Each closure class uses the protocol default for the other policy point.
  const auto retrierAsAdapter = answering("X", log, RetryResult::retry());
  EXPECT_EQ(*adaptThrough(*retrierAsAdapter).success(), adaptedRequest());
  const auto adapterAsRetrier = adding("Y", log);
  EXPECT_EQ(retryThrough(*adapterAsRetrier).kind(), RetryResult::Kind::doNotRetry);
  EXPECT_EQ(RetryResult::retryWithDelay(1.5).description(), "retryWithDelay(1.5)");
}

}  // namespace
}  // namespace pneumatic
