// Data-stream tasks and the data-stream publisher against httpbin: chunks
// that join to the body with the completion last, early exits that cancel
// (or not), decoded chunks, and a publisher that lets every value through
// after one demand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/async/data_stream_publisher.h"
#include "net/async/data_stream_task.h"
#include "tests/net/async_session/async_test_support.h"
#include "tests/support/cpu_load.h"

namespace pneumatic::test {
namespace {

using reactive::Demand;
using reactive::Never;
using Clock = std::chrono::steady_clock;

class DataStreamAdaptersTest : public AsyncSessionTest {};

template <class Element>
platform::Task<std::vector<Element>> drain(StreamOf<Element> stream) {
  auto iterator = stream.makeAsyncIterator();
  std::vector<Element> elements;
  while (std::optional<Element> element = co_await iterator.next()) {
    elements.push_back(std::move(*element));
  }
  co_return elements;
}

// Runs `drain` as an independent task (the stream lives in its frame).
template <class Element>
std::vector<Element> drained(const StreamOf<Element>& stream) {
  return finish(platform::spawn([stream] { return drain<Element>(stream); }));
}

// httpbin's /stream lines carry their index as "id".
struct StreamLine {
  int id = -1;
  static StreamLine decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    return StreamLine{c.decode<int>("id")};
  }
};

TEST_F(DataStreamAdaptersTest, ChunksJoinToTheBodyAndTheCompletionComesLast) {
  const auto session = makeSession();
  const auto task = makeDataStreamTask(session->streamRequest(url("/stream/5")));
  const auto elements = drained(task.streamingData());
  ASSERT_GE(elements.size(), 2u);
  std::string body;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    ASSERT_TRUE(elements[i].value()) << "element " << i << " is not a chunk";
    body += textOf(*elements[i].value());
  }
  ASSERT_TRUE(elements.back().completion());
  EXPECT_FALSE(elements.back().completion()->error);
  std::vector<int> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(nlohmann::json::parse(body.substr(start, end - start)).at("id").get<int>());
  }
  EXPECT_EQ(start, body.size());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(DataStreamAdaptersTest, TextAndDecodedForms) {
  const auto session = makeSession();
  const auto texts = drained(
      makeDataStreamTask(session->streamRequest(url("/base64/dGV4dA=="))).streamingStrings());
  ASSERT_EQ(texts.size(), 2u);
  ASSERT_TRUE(texts[0].value());
  EXPECT_EQ(*texts[0].value(), "text");
  EXPECT_TRUE(texts[1].completion());

  // /stream/1 is one line: one chunk, one value.
  const auto lines = drained(makeDataStreamTask(session->streamRequest(url("/stream/1")))
                                 .streamingDecodables<StreamLine>());
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].value());
  EXPECT_EQ(lines[0].value()->id, 0);
  EXPECT_TRUE(lines[1].completion());

  const auto failed =
      drained(makeDataStreamTask(session->streamRequest(url("/base64/bm90IGpzb24=")))
                  .streamingDecodables<StreamLine>());
  ASSERT_EQ(failed.size(), 2u);
  ASSERT_TRUE(failed[0].error());
  ASSERT_TRUE(failed[0].error()->responseSerializationReason());
  EXPECT_TRUE(failed[1].completion());
}

// A body that takes a minute: each test cancels it long before it ends, and
// a loaded machine that stalls the test for seconds still finds it running.
// The server notices the hang-up at its next byte, three seconds at most.
constexpr const char* kLongDrip = "/drip?numbytes=20&duration=60&delay=0";

// Takes the first chunk of a slow drip, then lets go of the iterator.
platform::Task<bool> leaveAfterFirstChunk(
    StreamOf<DataStreamTask::Stream<Bytes, DataStreamTask::Never>> stream) {
  auto iterator = stream.makeAsyncIterator();
  const auto first = co_await iterator.next();
  co_return first && first->value() != nullptr;
}

TEST_F(DataStreamAdaptersTest, LeavingTheLoopEarlyCancelsOnlyWhenAutomatic) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    const auto session = makeSession();
    const auto start = Clock::now();
    const auto task = makeDataStreamTask(session->streamRequest(url(kLongDrip)));
    const auto stream = task.streamingData(automatic);
    EXPECT_TRUE(finish(platform::spawn([stream] { return leaveAfterFirstChunk(stream); })));
    if (automatic) {
      ASSERT_TRUE(waitFor([&] { return task.request()->isCancelled(); }));
      // Cancelled by leaving the loop, not by the end of the body.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
      // A second stream of the cancelled request only sees its completion.
      const auto rest = drained(task.streamingData());
      ASSERT_FALSE(rest.empty());
      ASSERT_TRUE(rest.back().completion());
      ASSERT_TRUE(rest.back().completion()->error);
      EXPECT_TRUE(rest.back().completion()->error->isExplicitlyCancelledError());
    } else {
      settle(*session);
      EXPECT_TRUE(task.request()->isResumed());
      task.cancel();
      ASSERT_TRUE(waitFor([&] { return task.request()->isCancelled(); }));
    }
  }
}

TEST_F(DataStreamAdaptersTest, HTTPResponsesOfAStreamRequest) {
  const auto session = makeSession();
  const auto request = session->streamRequest(url("/status/202"));
  auto responses = platform::spawn([stream = streamingHTTPResponses(request)] {
    return drain<Request::HTTPResponseRef>(stream);
  });
  request->resume();
  const auto received = finish(responses);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->statusCode(), 202);
}

TEST_F(DataStreamAdaptersTest, ADemandOfOneLetsEveryValueAndTheCompletionThrough) {
  const auto session = makeSession();
  const auto publisher = publishData(session->streamRequest(url("/stream/3")), queue_);
  using Element = DataStreamTask::Stream<Bytes, DataStreamTask::Never>;
  auto subscriber = std::make_shared<RecordingSubscriber<Element, Never>>();
  publisher.receive(subscriber);
  settle(*session);
  EXPECT_TRUE(publisher.request()->isInitialized());
  subscriber->subscription()->request(Demand::max(1));
  ASSERT_TRUE(subscriber->waitForCompletion());
  const auto values = subscriber->values();
  ASSERT_GE(values.size(), 2u);
  std::string body;
  for (std::size_t i = 0; i + 1 < values.size(); ++i) body += textOf(*values[i].value());
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3);
  EXPECT_TRUE(values.back().completion());
  EXPECT_TRUE(subscriber->completion()->isFinished());
}

TEST_F(DataStreamAdaptersTest, ResultGivesNothingForACleanEndAndAFailureForAFailedOne) {
  const auto session = makeSession();
  using R = platform::Result<std::string, PNError>;
  auto clean = std::make_shared<RecordingSubscriber<R, Never>>(Demand::unlimited());
  publishString(session->streamRequest(url("/base64/b2s=")), queue_).result().receive(clean);
  ASSERT_TRUE(clean->waitForCompletion());
  ASSERT_EQ(clean->values().size(), 1u);
  ASSERT_TRUE(clean->values()[0].isSuccess());
  EXPECT_EQ(*clean->values()[0].success(), "ok");

  auto failed = std::make_shared<RecordingSubscriber<R, Never>>(Demand::unlimited());
  publishString(session->streamRequest(url("/status/500"))->validate(), queue_)
      .result()
      .receive(failed);
  ASSERT_TRUE(failed->waitForCompletion());
  ASSERT_EQ(failed->values().size(), 1u);
  ASSERT_TRUE(failed->values()[0].isFailure());
  ASSERT_TRUE(failed->values()[0].error().responseValidationReason());
  EXPECT_EQ(failed->values()[0].error().responseValidationReason()->code, 500);
}

TEST_F(DataStreamAdaptersTest, ValueGivesTheDecodedChunksOrEndsWithTheFailure) {
  const auto session = makeSession();
  auto values = std::make_shared<RecordingSubscriber<StreamLine, PNError>>(Demand::unlimited());
  publishDecodable<StreamLine>(session->streamRequest(url("/stream/1")), queue_)
      .value()
      .receive(values);
  ASSERT_TRUE(values->waitForCompletion());
  ASSERT_EQ(values->values().size(), 1u);
  EXPECT_EQ(values->values()[0].id, 0);
  EXPECT_TRUE(values->completion()->isFinished());

  auto failing = std::make_shared<RecordingSubscriber<StreamLine, PNError>>(Demand::unlimited());
  publishDecodable<StreamLine>(session->streamRequest(url("/base64/bm90IGpzb24=")), queue_)
      .value()
      .receive(failing);
  ASSERT_TRUE(failing->waitForCompletion());
  EXPECT_TRUE(failing->values().empty());
  ASSERT_TRUE(failing->completion()->error());
  EXPECT_TRUE(failing->completion()->error()->responseSerializationReason());
}

TEST_F(DataStreamAdaptersTest, CancellingTheSubscriptionCancelsTheStream) {
  const auto session = makeSession();
  const auto publisher = publishData(session->streamRequest(url(kLongDrip)), queue_);
  using Element = DataStreamTask::Stream<Bytes, DataStreamTask::Never>;
  auto subscriber = std::make_shared<RecordingSubscriber<Element, Never>>(Demand::max(1));
  publisher.receive(subscriber);
  ASSERT_TRUE(waitFor([&] { return !subscriber->values().empty(); }));
  subscriber->subscription()->cancel();
  // The handler was registered by the demand, so the completion still comes.
  ASSERT_TRUE(subscriber->waitForCompletion());
  EXPECT_TRUE(publisher.request()->isCancelled());
  ASSERT_TRUE(subscriber->values().back().completion());
  ASSERT_TRUE(subscriber->values().back().completion()->error);
  EXPECT_TRUE(subscriber->values().back().completion()->error->isExplicitlyCancelledError());
}

// On a loaded machine (busy processes on every processor), in a serial CTest
// entry of its own (tests/net/CMakeLists.txt).
class SessionReleaseTest : public AsyncSessionTest {};

TEST_F(SessionReleaseTest, ASubscriberKeepingItsSubscriptionLetsTheSessionGoAfterTheCompletion) {
  using Element = DataStreamTask::Stream<Bytes, DataStreamTask::Never>;
  using Subscriber = RecordingSubscriber<Element, Never>;
  // Far beyond the few milliseconds it takes; an idle transfer thread polls
  // for a second at a time, and the session must not wait for that.
  constexpr auto kLimit = std::chrono::milliseconds(100);
  const pexamo::test::CpuLoad load;
  for (int round = 0; round < 50; ++round) {
    std::weak_ptr<Session> session;
    std::weak_ptr<platform::URLSession> urlSession;
    std::weak_ptr<Subscriber> subscriber;
    {
      const auto made = makeSession();
      session = made;
      urlSession = made->session();
      const auto keeping = std::make_shared<Subscriber>(Demand::unlimited(),
                                                        Subscriber::AtCompletion::keepSubscription);
      subscriber = keeping;
      publishData(made->streamRequest(url("/stream/3")), queue_).receive(keeping);
      ASSERT_TRUE(keeping->waitForCompletion());
      ASSERT_TRUE(keeping->values().back().completion());
      ASSERT_TRUE(keeping->subscription());
    }
    // Nothing of the test holds the session, the subscriber or the request
    // any more: once the completion has been delivered, they all go, the URL
    // session with its transfer thread too.
    const auto released = [&] {
      return session.expired() && urlSession.expired() && subscriber.expired();
    };
    const auto start = Clock::now();
    while (!released() && Clock::now() - start < std::chrono::seconds(2)) {
      platform::dispatch::mainqueue::drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(session.expired()) << "round " << round;
    ASSERT_TRUE(urlSession.expired()) << "round " << round;
    ASSERT_TRUE(subscriber.expired()) << "round " << round;
    ASSERT_LT(took, kLimit) << "round " << round << ": released after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
  }
}

}  // namespace
}  // namespace pneumatic::test
