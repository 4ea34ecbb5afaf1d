// Adapters and retriers in the pipeline: adaptation order, the GET-body
// checks, retries with and without delay, retry errors, retries asked by a
// failed serialization, and a cancel during a retry's delay.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <utility>

#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// Drives requests through adapters and retriers and checks how often and in which order these are
// asked. An attempt is adapted first, then sent, validated and serialized; a failure on the way
// goes to the retrier, whose answer either starts the next attempt or lets the error reach the
// handler. Adapters and retriers report through locals captured by reference, and the tests
// compare these with the request's own record of tasks, URL requests and retries. They wait for
// the reply before checking and call settle before reading monitor events.
class RetryTest : public SessionTest {};

// Appends its name to the "X-Order" header.
std::shared_ptr<Adapter> orderAdapter(std::string name) {
  // The name is captured by value because the adapter outlives this call.
  return makeAdapter([name](platform::URLRequest request, const std::shared_ptr<Session>&,
                            AdaptCompletion completion) {
    const auto previous = request.value("X-Order");
    // Appending makes the order visible: without the header "request" is stored alone, and a later
    // "session" turns it into "request,session".
    request.setValue(previous ? *previous + "," + name : name, "X-Order");
    completion(platform::success(std::move(request)));
  });
}

// Records the ids it adapts (through the state) and passes requests on.
class IdRecordingAdapter final : public RequestInterceptor {
 public:
  // Overrides the form that takes the state, as the request's id comes with it, then lets the base
  // carry the adaptation on.
  void adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                      AdaptCompletion completion) override {
    ids.push_back(state.requestID);
    sessions.push_back(state.session);
    RequestInterceptor::adaptWithState(std::move(request), state, std::move(completion));
  }
  std::vector<UUID> ids;
  // Strong references: while an entry is here, the session stays alive as long as this adapter
  // does.
  std::vector<std::shared_ptr<Session>> sessions;
};

TEST_F(RetryTest, AdaptsWithTheRequestsInterceptorFirstThenTheSessions) {
  SessionOptions options;
  // This one goes to the session, the one below to the request; the names tell them apart in the
  // header.
  options.interceptor =
      makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{orderAdapter("session")});
  const auto session = makeSession(options);
  const auto recording = std::make_shared<IdRecordingAdapter>();
  std::optional<DataResponse<nlohmann::json>> reply;
  auto request = session->request(url("/headers"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt,
                                  makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{
                                      orderAdapter("request"), recording}));
  request->responseJSON([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value());
  // The endpoint sends back the headers it received, so this shows what really went out, not just
  // what the adapters set.
  EXPECT_EQ((*reply->value())["headers"]["X-Order"], "request,session");
  ASSERT_EQ(recording->ids.size(), 1u);
  EXPECT_EQ(recording->ids[0], request->id());
  EXPECT_EQ(recording->sessions[0], session);
  // Drops the strong reference once it has been compared, so the recorder no longer keeps the
  // session alive.
  recording->sessions.clear();
  // The initial and the adapted URL requests are both recorded.
  ASSERT_EQ(request->requests().size(), 2u);
  // The first URL request is the one from before any adapter ran, so it must lack the header; the
  // last is the adapted one.
  EXPECT_FALSE(request->firstRequest()->value("X-Order"));
  EXPECT_EQ(request->lastRequest()->value("X-Order"), "request,session");
}

TEST_F(RetryTest, AGetWithABodyFailsBeforeAnyAdapterAndAnAdaptedOneFailsAsAdaptation) {
  const auto session = makeSession();
  std::atomic<int> adapted = 0;
  // Counts its calls so that the test can show the body check comes before it: the count has to
  // stay at zero.
  const auto counting = makeAdapter(
      [&](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        ++adapted;
        done(platform::success(std::move(request)));
      });
  std::optional<DataResponse<SharedBytes>> direct;
  // The body is set by the request's modifier, which runs while the URL request is being created,
  // so the first check already finds it.
  session
      ->request(url("/get"), HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(),
                std::nullopt, counting,
                [](platform::URLRequest& r) { r.httpBody = bytesOf("body"); })
      ->response([&](const auto& r) { direct = r; });

  // Here the request is valid when created and gets its body only in the adapter, so a check after
  // adaptation has to catch it.
  const auto addsBody = makeAdapter(
      [](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        request.httpBody = bytesOf("late body");
        done(platform::success(std::move(request)));
      });
  std::optional<DataResponse<SharedBytes>> viaAdapter;
  session
      ->request(url("/get"), HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(),
                std::nullopt, addsBody)
      ->response([&](const auto& r) { viaAdapter = r; });

  ASSERT_TRUE(waitFor([&] { return direct && viaAdapter; }));
  ASSERT_TRUE(direct->error());
  EXPECT_EQ(direct->error()->kind(), PNError::Kind::urlRequestValidationFailed);
  // The reason carries the offending body, so a caller can see what was refused.
  EXPECT_EQ(textOf(direct->error()->urlRequestValidationReason()->body), "body");
  EXPECT_EQ(adapted, 0);
  ASSERT_TRUE(viaAdapter->error());
  EXPECT_TRUE(viaAdapter->error()->isRequestAdaptationError());
  // The same validation failure as in the direct case, but wrapped as an adaptation error because
  // of where it was found.
  const auto inner = viaAdapter->error()->underlyingError();
  ASSERT_TRUE(inner && inner->is<PNError>());
  EXPECT_EQ(inner->as<PNError>()->kind(), PNError::Kind::urlRequestValidationFailed);
  settle(*session);
  // The two failures also reach the monitor as different events, one for creation and one for
  // adaptation.
  EXPECT_TRUE(monitor_->has("requestDidFailToCreateURLRequestWithError"));
  EXPECT_TRUE(monitor_->has("requestDidFailToAdaptURLRequestWithError"));
}

TEST_F(RetryTest, RetriesAfterTheDelayAndCountsTheAttempts) {
  Notes asked;
  const auto retrier = makeRetrier([&](const std::shared_ptr<Request>& request,
                                       const std::shared_ptr<Session>&, const platform::Error&,
                                       RetryCompletion done) {
    asked.add("retrier " + std::to_string(request->retryCount()));
    // The first failure is seen with retryCount 0 and earns a retry after 0.3 s; from then on the
    // count is 1 and the answer is no, which ends the loop.
    done(request->retryCount() == 0 ? RetryResult::retryWithDelay(0.3) : RetryResult::doNotRetry());
  });
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> reply;
  const auto start = std::chrono::steady_clock::now();
  auto request = session->request(url("/status/500"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt, retrier);
  request->validate()->responseData([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // The delay was waited (a lower bound; nothing here can make it shorter).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The last question comes from the data handler, whose serializer passes
  // the request's error on.
  EXPECT_EQ(asked.get(), (std::vector<std::string>{"retrier 0", "retrier 1", "retrier 1"}));
  EXPECT_EQ(request->retryCount(), 1);
  // One retry makes two tasks, and each task leaves one set of metrics.
  EXPECT_EQ(request->tasks().size(), 2u);
  // Initial and adapted URL request of each attempt (the retrier adapts too).
  EXPECT_EQ(request->requests().size(), 4u);
  EXPECT_EQ(request->allMetrics().size(), 2u);
  ASSERT_TRUE(reply->error());
  EXPECT_EQ(reply->error()->responseCode(), 500);
  settle(*session);
  EXPECT_EQ(monitor_->count("requestIsRetrying"), 1);
  // Validation fails before the request finishes, so the retried attempt adds no finish event of
  // its own. A retry asked for by a serializer does add one.
  EXPECT_EQ(monitor_->count("requestDidFinish"), 1);
}

TEST_F(RetryTest, RetriersAreAskedRequestFirstAndAnErrorAnswerBecomesRetryFailed) {
  Notes asked;
  SessionOptions options;
  // Answers with an error of its own instead of a plain refusal. It is asked second, as the
  // request's retrier comes first.
  options.interceptor =
      makeRetrier([&](const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                      const platform::Error&, RetryCompletion done) {
        asked.add("session");
        done(RetryResult::doNotRetryWithError(PNError::explicitlyCancelled()));
      });
  const auto session = makeSession(options);
  const auto own = makeRetrier([&](const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                                   const platform::Error&, RetryCompletion done) {
    asked.add("request");
    // A plain refusal does not close the matter: the question passes on to the session's retrier.
    done(RetryResult::doNotRetry());
  });
  std::optional<DataResponse<SharedBytes>> reply;
  session
      ->request(url("/status/503"), HTTPMethod::get, std::nullopt,
                std::make_shared<const URLEncoding>(), std::nullopt, own)
      ->validate()
      ->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // Two questions and no third: the raw response handler has no serializer that could ask again.
  EXPECT_EQ(asked.get(), (std::vector<std::string>{"request", "session"}));
  ASSERT_TRUE(reply->error());
  ASSERT_TRUE(reply->error()->isRequestRetryError()) << reply->error()->errorDescription();
  // Both errors survive: error() is what the retrier answered with, originalError() the 503 that
  // led to the question.
  ASSERT_TRUE(reply->error()->error());
  EXPECT_TRUE(reply->error()->error()->as<PNError>()->isExplicitlyCancelledError());
  ASSERT_TRUE(reply->error()->originalError());
  EXPECT_EQ(reply->error()->originalError()->as<PNError>()->responseCode(), 503);
}

TEST_F(RetryTest, AFailedAdaptationCanBeRetried) {
  std::atomic<int> attempts = 0;
  // One interceptor plays both parts: its adapter fails on the first call, and its retrier asks
  // for another attempt.
  const auto flaky = std::make_shared<Interceptor>(
      [&](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        if (++attempts == 1) {
          done(platform::failure(platform::Error::make("test", 1, "not yet")));
        } else {
          done(platform::success(std::move(request)));
        }
      },
      [](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
         const platform::Error& error, RetryCompletion done) {
        // The cast gives null for an error of another type, so pn is tested before use. The count
        // limits this to a single retry.
        const auto* pn = error.as<PNError>();
        done(pn && pn->isRequestAdaptationError() && request->retryCount() == 0
                 ? RetryResult::retry()
                 : RetryResult::doNotRetry());
      });
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> reply;
  auto request = session->request(url("/get"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt, flaky);
  request->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_FALSE(reply->error()) << reply->debugDescription();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(request->retryCount(), 1);
  // The failed adaptation never got as far as a task, so there is one task although retryCount is
  // 1.
  EXPECT_EQ(request->tasks().size(), 1u);
}

TEST_F(RetryTest, AFailedSerializationIsRetriedAndTheCompletionRunsOnceForTheLastAttempt) {
  std::atomic<int> asked = 0;
  const auto retrier =
      makeRetrier([&](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                      const platform::Error& error, RetryCompletion done) {
        ++asked;
        // Nothing validates this request and the page itself loads, so the decoder is the only
        // source of errors.
        EXPECT_TRUE(error.as<PNError>()->isResponseSerializationError());
        done(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
      });
  const auto session = makeSession();
  int completions = 0;
  std::optional<DataResponse<Credentials>> reply;
  int rawCompletions = 0;
  auto request = session->request(url("/html"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt, retrier);
  // The raw handler succeeds in both attempts, yet it must be called once, after the last one.
  request->response([&](const auto&) { ++rawCompletions; })
      ->responseDecodable<Credentials>([&](const auto& r) {
        ++completions;
        reply = r;
      });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // The reply is set by the first completion, so a second one would show only after waiting
  // further.
  settle(*session);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(rawCompletions, 1);
  // Asked with retryCount 0, answered with a retry, then asked with 1 and refused.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(request->retryCount(), 1);
  ASSERT_TRUE(reply->error());
  EXPECT_EQ(reply->error()->responseSerializationReason()->kind,
            PNError::ResponseSerializationFailureReason::Kind::decodingFailed);
}

TEST_F(RetryTest, ACancelDuringASerializationRetryDelayEndsTheRequestWithTheCancellation) {
  // The retrier's answer waits until the request is cancelled, so the cancel
  // is in place for the whole delay however late this thread gets to it.
  struct Asked {
    std::mutex mutex;
    std::optional<RetryCompletion> done;
  };
  // Shared by value with the retrier and with takeDone, so the state lives as long as either of
  // them.
  const auto asked = std::make_shared<Asked>();
  const auto retrier =
      makeRetrier([asked](const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                          const platform::Error&, RetryCompletion done) {
        const std::lock_guard lock(asked->mutex);
        // The completion is stored, not called, which leaves the request waiting for its answer
        // until the test gives one.
        asked->done = std::move(done);
      });
  // Takes the completion out under the lock and leaves nullopt behind, so it can be taken once,
  // and polling before the retrier was asked just yields nothing.
  const auto takeDone = [asked]() -> std::optional<RetryCompletion> {
    const std::lock_guard lock(asked->mutex);
    return std::exchange(asked->done, std::nullopt);
  };
  const auto session = makeSession();
  std::optional<DataResponse<Credentials>> reply;
  auto request = session->request(url("/html"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt, retrier);
  request->responseDecodable<Credentials>([&](const auto& r) { reply = r; });
  std::optional<RetryCompletion> done;
  // The predicate assigns as it tests, so done holds the completion when the wait ends.
  ASSERT_TRUE(waitFor([&] { return (done = takeDone()).has_value(); }));
  // The order matters: the request is cancelled first, and only then is the retry with its delay
  // granted.
  request->cancel();
  (*done)(RetryResult::retryWithDelay(0.5));
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  EXPECT_TRUE(reply->error()->isExplicitlyCancelledError()) << reply->error()->errorDescription();
  EXPECT_TRUE(request->isCancelled());
  // The granted retry was not carried out: the cancellation replaced it, and also took the place
  // of the decoding error in the reply.
  EXPECT_EQ(request->retryCount(), 0);
  settle(*session);
  // One for the attempt whose serialization asked for the retry, one for the end.
  EXPECT_EQ(monitor_->count("requestDidFinish"), 2);
}

}  // namespace
}  // namespace pneumatic::test
