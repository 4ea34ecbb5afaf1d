// Request event streams and the asynchronous HTTP-response handlers against
// httpbin: what each stream yields, that it ends with its request, and that
// a stream never outlives (or reads) a request that is gone.
#include "net/async/request_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/concurrency/queue_hop.h"
#include "tests/net/async_session/async_test_support.h"

namespace pneumatic::test {
namespace {

class RequestStreamsTest : public AsyncSessionTest {};

// Collects every element of an iterator until the stream ends.
template <class Element>
platform::Task<std::vector<Element>> collect(typename StreamOf<Element>::Iterator iterator) {
  std::vector<Element> elements;
  while (std::optional<Element> element = co_await iterator.next()) {
    elements.push_back(std::move(*element));
  }
  co_return elements;
}

template <class Element>
platform::Task<std::vector<Element>> collectAll(const StreamOf<Element>& stream) {
  return platform::spawn(
      [iterator = stream.makeAsyncIterator()] { return collect<Element>(iterator); });
}

TEST_F(RequestStreamsTest, EventStreamsYieldWhatTheRequestMadeAndEndWithIt) {
  const auto session = makeSession();
  const auto request = session->request(url("/bytes/4096"));
  auto urlRequests = collectAll(streamingURLRequests(request));
  auto tasks = collectAll(streamingURLSessionTasks(request));
  auto descriptions = collectAll(streamingCURLDescriptions(request));
  auto responses = collectAll(streamingHTTPResponses(request));
  auto progress = collectAll(streamingDownloadProgress(request));
  request->resume();

  // A registration that meets the URL request between its creation and its
  // announcement gets it at once and again when announced: one or two.
  const auto madeRequests = finish(urlRequests);
  ASSERT_FALSE(madeRequests.empty());
  EXPECT_LE(madeRequests.size(), 2u);
  for (const auto& made : madeRequests) EXPECT_EQ(made.url->absoluteString(), url("/bytes/4096"));
  const auto madeTasks = finish(tasks);
  ASSERT_EQ(madeTasks.size(), 1u);
  EXPECT_EQ(madeTasks[0], request->task());
  const auto texts = finish(descriptions);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("curl"), std::string::npos);
  EXPECT_NE(texts[0].find(url("/bytes/4096")), std::string::npos);
  const auto received = finish(responses);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->statusCode(), 200);
  const auto readings = finish(progress);
  ASSERT_FALSE(readings.empty());
  EXPECT_EQ(readings.back().completedUnitCount, 4096);
  EXPECT_TRUE(readings.back().isFinished());
  for (std::size_t i = 1; i < readings.size(); ++i) {
    EXPECT_LE(readings[i - 1].completedUnitCount, readings[i].completedUnitCount);
  }
}

TEST_F(RequestStreamsTest, UploadProgressReachesTheBodySize) {
  const auto session = makeSession();
  const Bytes body(64 * 1024, 'x');
  const auto request = session->uploadData(body, url("/post"));
  auto progress = collectAll(streamingUploadProgress(request));
  request->resume();
  const auto readings = finish(progress);
  ASSERT_FALSE(readings.empty());
  EXPECT_EQ(readings.back().completedUnitCount, static_cast<std::int64_t>(body.size()));
}

TEST_F(RequestStreamsTest, AStreamOfAFinishedRequestEndsAfterWhatItDeliversAtOnce) {
  const auto session = makeSession();
  const auto request = session->request(url("/get"));
  // Shared: a wait that gives up leaves the handler on the main queue, for a
  // later test's pump.
  const auto done = std::make_shared<std::optional<DataResponse<SharedBytes>>>();
  request->response(platform::dispatch::Queue::main(), [done](const auto& r) { *done = r; });
  ASSERT_TRUE(waitFor([&] { return done->has_value() && request->isFinished(); }));
  // The cURL text comes at once for a request that has a URL request.
  const auto texts = finish(collectAll(streamingCURLDescriptions(request)));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(url("/get")), std::string::npos);
  EXPECT_TRUE(finish(collectAll(streamingHTTPResponses(request))).empty());
}

TEST_F(RequestStreamsTest, ASecondIteratorTakesOverAndBothEndWithTheRequest) {
  const auto session = makeSession();
  const auto request = session->request(url("/get"));
  const auto stream = streamingHTTPResponses(request);
  auto first = collectAll(stream);
  auto second = collectAll(stream);
  request->resume();
  EXPECT_TRUE(finish(first).empty());
  EXPECT_EQ(finish(second).size(), 1u);
}

TEST_F(RequestStreamsTest, AStreamEndsWhenItsRequestIsGone) {
  // A request no session holds: dropping it releases its handlers.
  auto request = std::make_shared<DataRequest>(
      UUID::random(),
      URLRequestConvertible(platform::URLRequest(*platform::URL::parse(url("/get")))), queue_,
      queue_, nullptr, nullptr, std::weak_ptr<RequestDelegate>());
  const auto stream = streamingURLRequests(request);
  auto running = collectAll(stream);
  request.reset();
  EXPECT_TRUE(finish(running).empty());
  // Iterators made afterwards end at once.
  EXPECT_TRUE(finish(collectAll(stream)).empty());
}

TEST_F(RequestStreamsTest, AnAsyncResponseHandlerDecidesWhetherTheRequestGoesOn) {
  const auto session = makeSession();
  for (const auto disposition :
       {Request::ResponseDisposition::allow, Request::ResponseDisposition::cancel}) {
    // Shared with the handlers: a wait that gives up leaves them to run later.
    const auto status = std::make_shared<std::atomic<int>>(0);
    const auto request = setAsyncHTTPResponseHandler(
        session->request(url("/get")),
        [status, disposition](
            Request::HTTPResponseRef response) -> platform::Task<Request::ResponseDisposition> {
          // Decides after a real suspension, from another queue.
          co_await platform::resumeOn(nullptr);
          *status = response->statusCode();
          co_return disposition;
        });
    const auto received = std::make_shared<std::optional<DataResponse<SharedBytes>>>();
    request->responseData(platform::dispatch::Queue::main(),
                          [received](const auto& r) { *received = r; });
    ASSERT_TRUE(waitFor([&] { return received->has_value(); }));
    const auto& result = *received;
    EXPECT_EQ(status->load(), 200);
    if (disposition == Request::ResponseDisposition::allow) {
      EXPECT_TRUE(result->value()) << result->debugDescription();
    } else {
      ASSERT_TRUE(result->error());
      EXPECT_TRUE(result->error()->isExplicitlyCancelledError()) << result->debugDescription();
    }
  }
}

TEST_F(RequestStreamsTest, AnAsyncObserverSeesTheResponseAndTheRequestGoesOn) {
  const auto session = makeSession();
  // Shared with the handlers: a wait that gives up leaves them to run later.
  const auto status = std::make_shared<std::atomic<int>>(0);
  const auto request = setAsyncHTTPResponseObserver(
      session->request(url("/status/201")),
      [status](Request::HTTPResponseRef response) -> platform::Task<void> {
        *status = response->statusCode();
        co_return;
      });
  const auto received = std::make_shared<std::optional<DataResponse<SharedBytes>>>();
  request->response(platform::dispatch::Queue::main(),
                    [received](const auto& r) { *received = r; });
  ASSERT_TRUE(waitFor([&] { return received->has_value(); }));
  const auto& result = *received;
  EXPECT_EQ(status->load(), 201);
  EXPECT_FALSE(result->error());
}

TEST_F(RequestStreamsTest, AThrowingAsyncHandlerCancelsInsteadOfHanging) {
  const auto session = makeSession();
  const auto request = setAsyncHTTPResponseHandler(
      session->request(url("/get")),
      [](Request::HTTPResponseRef) -> platform::Task<Request::ResponseDisposition> {
        throw std::runtime_error("no decision");
        co_return Request::ResponseDisposition::allow;
      });
  // Shared: a wait that gives up leaves the handler on the main queue.
  const auto received = std::make_shared<std::optional<DataResponse<SharedBytes>>>();
  request->responseData(platform::dispatch::Queue::main(),
                        [received](const auto& r) { *received = r; });
  ASSERT_TRUE(waitFor([&] { return received->has_value(); }));
  const auto& result = *received;
  ASSERT_TRUE(result->error());
  EXPECT_TRUE(result->error()->isExplicitlyCancelledError());
}

}  // namespace
}  // namespace pneumatic::test
