// A DataStreamRequest driven by hand, without a session: the order of chunk
// and completion events, text split between chunks, handler and serializer
// failures, the cancellation token, the stream serializers and the
// input-stream view's ends.
#include "net/requests/data_stream_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/at_scope_exit.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using Never = DataStreamRequest::Never;

Bytes streamBytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Notes of events from any thread.
class Log final {
 public:
  void add(std::string note) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(note));
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  bool has(const std::string& note) const {
    const auto all = get();
    return std::find(all.begin(), all.end(), note) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

// A gate a handler waits at until the test opens it.
class Gate final {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The texts the request reports as parsed, with whether each report came on
// the underlying queue (called directly, as no composite monitor is between).
class TextMonitor final : public EventMonitor {
 public:
  explicit TextMonitor(QueuePtr underlying) : underlying_(std::move(underlying)) {}
  void requestDidParseStream(const std::shared_ptr<DataStreamRequest>&,
                             const AnyResponse& result) override {
    const auto* text = result.streamResult<std::string>();
    if (!text || !text->success()) return;
    std::lock_guard lock(mutex_);
    texts_.push_back(*text->success());
    if (!underlying_->isCurrent()) ++offQueue_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  int offQueue() const {
    std::lock_guard lock(mutex_);
    return offQueue_;
  }

 private:
  const QueuePtr underlying_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  int offQueue_ = 0;
};

// A request on queues of its own, fed by the test as the session delegate
// would feed it (on the underlying queue).
class DataStreamRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<DataStreamRequest> makeRequest(bool automaticallyCancelOnStreamError = false,
                                                 std::shared_ptr<EventMonitor> monitor = nullptr) {
    return std::make_shared<DataStreamRequest>(
        UUID::random(),
        URLRequestConvertible(platform::URLRequest(*platform::URL::parse("http://host.invalid/"))),
        automaticallyCancelOnStreamError, underlying_, serialization_, std::move(monitor), nullptr,
        std::weak_ptr<RequestDelegate>());
  }
  void feed(const std::shared_ptr<DataStreamRequest>& request, std::string_view chunk) {
    underlying_->sync([&] { request->didReceiveData(streamBytesOf(chunk)); });
  }
  void finish(const std::shared_ptr<DataStreamRequest>& request,
              std::optional<PNError> error = std::nullopt) {
    underlying_->sync([&] { request->finish(error); });
  }

  QueuePtr underlying_ = Queue::makeSerial("test.stream.underlying");
  QueuePtr serialization_ = Queue::makeSerial("test.stream.serialization", underlying_);
};

TEST_F(DataStreamRequestTest, ACompletionDueWhileChunksAreDeliveredWaitsForThemAll) {
  const auto request = makeRequest();
  // Shared with the handlers, and the gate opened however the test ends: a
  // failed ASSERT must leave no handler parked in the gate or writing to a
  // log that is gone.
  const auto log = std::make_shared<Log>();
  const auto gate = std::make_shared<Gate>();
  const pexamo::test::AtScopeExit openAtEnd([gate] { gate->open(); });
  const auto slowQueue = Queue::makeSerial("test.stream.slow");
  const auto fastQueue = Queue::makeSerial("test.stream.fast");
  request
      ->responseStream(slowQueue,
                       [log, gate](const DataStreamRequest::Stream<Bytes, Never>& stream) {
                         if (const auto* chunk = stream.value()) {
                           gate->wait();
                           log->add("slow " + std::string(chunk->begin(), chunk->end()));
                         } else {
                           log->add("slow complete");
                         }
                       })
      ->responseStream(fastQueue, [log](const DataStreamRequest::Stream<Bytes, Never>& stream) {
        if (const auto* chunk = stream.value()) {
          log->add("fast " + std::string(chunk->begin(), chunk->end()));
        } else {
          log->add("fast complete");
        }
      });
  feed(request, "1");
  feed(request, "2");
  finish(request);

  // Both completions are due, and wait for the slow handler's chunks.
  ASSERT_TRUE(eventually([&] {
    return request->withStreamMutableState(
        [](auto& s) { return s.enqueuedCompletionEvents.size() == 2; });
  }));
  EXPECT_GT(request->withStreamMutableState([](auto& s) { return s.numberOfExecutingStreams; }), 0);
  EXPECT_FALSE(log->has("fast complete"));
  gate->open();
  ASSERT_TRUE(eventually([&] { return log->has("slow complete") && log->has("fast complete"); }));

  std::vector<std::string> slow, fast;
  for (const auto& note : log->get()) (note.rfind("slow", 0) == 0 ? slow : fast).push_back(note);
  EXPECT_EQ(slow, (std::vector<std::string>{"slow 1", "slow 2", "slow complete"}));
  EXPECT_EQ(fast, (std::vector<std::string>{"fast 1", "fast 2", "fast complete"}));
  EXPECT_EQ(request->withStreamMutableState([](auto& s) { return s.numberOfExecutingStreams; }), 0);
}

TEST_F(DataStreamRequestTest, TextSplitBetweenChunksArrivesWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;  // the events before the completion
  };
  const std::vector<Case> cases = {
      {"two-byte character split", {"h\xC3", "\xA9llo"}, {"h", "\xC3\xA9llo"}},
      {"three-byte character over three chunks",
       {"\xE2", "\x82", "\xAC!"},
       {"", "", "\xE2\x82\xAC!"}},
      {"invalid bytes are replaced",
       {"a\xFF"
        "b"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"a cut-off character at the end is replaced", {"abc\xF0\x9F"}, {"abc", "\xEF\xBF\xBD"}},
      {"a stray continuation byte is not held back", {"x\x80"}, {"x\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto monitor = std::make_shared<TextMonitor>(underlying_);
    const auto request = makeRequest(false, monitor);
    // Shared with the handler: a failed ASSERT leaves it to run later.
    struct Seen {
      Log log;
      bool complete = false;
      std::mutex mutex;
    };
    const auto seen = std::make_shared<Seen>();
    request->responseStreamString(
        Queue::makeSerial("test.stream.text"),
        [seen](const DataStreamRequest::Stream<std::string, Never>& stream) {
          if (const auto* text = stream.value()) {
            seen->log.add(*text);
          } else {
            std::lock_guard lock(seen->mutex);
            seen->complete = true;
          }
        });
    for (const auto& chunk : c.chunks) feed(request, chunk);
    finish(request);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->complete;
    }));
    EXPECT_EQ(seen->log.get(), c.texts);
    // Every text event, the cut-off end's too, is reported to the monitor
    // on the underlying queue.
    EXPECT_EQ(monitor->texts(), c.texts);
    EXPECT_EQ(monitor->offQueue(), 0);
  }
}

TEST_F(DataStreamRequestTest, ATextHandlerThrowingOnTheCutOffEndStillGetsItsCompletion) {
  const auto request = makeRequest();
  // Shared with the handler: a failed ASSERT leaves it to run later.
  const auto log = std::make_shared<Log>();
  request->responseStreamString(Queue::makeSerial("test.stream.textThrowing"),
                                [log](const DataStreamRequest::Stream<std::string, Never>& stream) {
                                  if (const auto* text = stream.value()) {
                                    log->add(*text);
                                    // The replaced cut-off character, given
                                    // out with the end of the body.
                                    if (*text == "\xEF\xBF\xBD") throw std::runtime_error("no");
                                  } else {
                                    log->add("complete");
                                  }
                                });
  feed(request, "abc\xF0\x9F");
  finish(request);
  ASSERT_TRUE(eventually([&] { return log->has("complete"); }));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"abc", "\xEF\xBF\xBD", "complete"}));
}

TEST_F(DataStreamRequestTest, AThrowingHandlerStoresItsErrorAndCancels) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    PNError::Kind expected;
  };
  const std::vector<Case> cases = {
      {"a PNError is kept", [] { throw PNError::explicitlyCancelled(); },
       PNError::Kind::explicitlyCancelled},
      {"another error is wrapped", [] { throw std::runtime_error("no"); },
       PNError::Kind::responseSerializationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = makeRequest();
    // Shared with the handler: a failed ASSERT leaves it to run later.
    struct Seen {
      std::mutex mutex;
      std::optional<DataStreamRequest::Completion> completion;
    };
    const auto seen = std::make_shared<Seen>();
    request->responseStream(
        Queue::makeSerial("test.stream.throwing"),
        [seen, thrower = c.thrower](const DataStreamRequest::Stream<Bytes, Never>& stream) {
          if (stream.value()) thrower();
          if (const auto* done = stream.completion()) {
            std::lock_guard lock(seen->mutex);
            seen->completion = *done;
          }
        });
    feed(request, "chunk");
    // The cancel finishes a request that has no task.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->completion.has_value();
    }));
    const auto& completion = seen->completion;
    EXPECT_TRUE(request->isCancelled());
    ASSERT_TRUE(completion->error);
    EXPECT_EQ(completion->error->kind(), c.expected);
    if (c.expected == PNError::Kind::responseSerializationFailed) {
      EXPECT_EQ(completion->error->responseSerializationReason()->kind,
                PNError::ResponseSerializationFailureReason::Kind::customSerializationFailed);
      ASSERT_TRUE(completion->error->underlyingError());
      EXPECT_EQ(completion->error->underlyingError()->description(), "no");
    }
  }
}

// Fails on the chunk "bad"; any other chunk is its length.
class LengthSerializer final : public DataStreamSerializer<std::size_t> {
 public:
  std::size_t serialize(const Bytes& chunk) const override {
    if (chunk == streamBytesOf("bad")) throw std::invalid_argument("bad chunk");
    return chunk.size();
  }
};

TEST_F(DataStreamRequestTest, SerializerFailuresAreDeliveredAndCancelOnlyWhenAsked) {
  for (const bool automaticallyCancel : {false, true}) {
    SCOPED_TRACE(automaticallyCancel);
    const auto request = makeRequest(automaticallyCancel);
    // Shared with the handler: a failed ASSERT leaves it to run later.
    struct Seen {
      std::mutex mutex;
      std::vector<platform::Result<std::size_t, PNError>> results;
      std::optional<DataStreamRequest::Completion> completion;
    };
    const auto seen = std::make_shared<Seen>();
    request->responseStreamSerialized(
        std::make_shared<const LengthSerializer>(), Queue::makeSerial("test.stream.serialized"),
        [seen](const DataStreamRequest::Stream<std::size_t, PNError>& stream) {
          std::lock_guard lock(seen->mutex);
          if (const auto* result = stream.result()) seen->results.push_back(*result);
          if (const auto* done = stream.completion()) seen->completion = *done;
        });
    feed(request, "12");
    feed(request, "bad");
    if (!automaticallyCancel) {
      feed(request, "345");
      finish(request);
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->completion.has_value();
    }));
    std::lock_guard lock(seen->mutex);
    const auto& results = seen->results;
    const auto& completion = seen->completion;
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(*results[0].success(), 2u);
    ASSERT_TRUE(results[1].failure());
    EXPECT_EQ(results[1].failure()->responseSerializationReason()->kind,
              PNError::ResponseSerializationFailureReason::Kind::customSerializationFailed);
    if (automaticallyCancel) {
      EXPECT_TRUE(request->isCancelled());
      ASSERT_TRUE(completion->error);
      EXPECT_TRUE(completion->error->isExplicitlyCancelledError());
    } else {
      ASSERT_EQ(results.size(), 3u);
      EXPECT_EQ(*results[2].success(), 3u);
      EXPECT_FALSE(request->isCancelled());
      EXPECT_FALSE(completion->error);
    }
  }
}

TEST_F(DataStreamRequestTest, DecodableSerializerFailuresKeepTheirCause) {
  // Throws a non-PNError before any decoding.
  class RefusingPreprocessor final : public DataPreprocessor {
   public:
    Bytes preprocess(const Bytes&) const override { throw std::domain_error("refused"); }
  };
  const DecodableStreamSerializer<std::vector<int>> decoding;
  EXPECT_EQ(decoding.serialize(streamBytesOf("[1,2]")), (std::vector<int>{1, 2}));
  try {
    decoding.serialize(streamBytesOf("{"));
    ADD_FAILURE() << "no error";
  } catch (const PNError& error) {
    EXPECT_EQ(error.responseSerializationReason()->kind,
              PNError::ResponseSerializationFailureReason::Kind::decodingFailed);
  }
  const DecodableStreamSerializer<std::vector<int>> refusing(
      platform::coding::JSONDecoder{}, std::make_shared<const RefusingPreprocessor>());
  EXPECT_THROW(refusing.serialize(streamBytesOf("[1]")), std::domain_error);

  // In a handler of the serialized family the preprocessor's error is wrapped
  // as a custom serialization failure.
  const auto request = makeRequest();
  // Shared with the handler: a failed ASSERT leaves it to run later.
  struct Seen {
    std::mutex mutex;
    std::optional<PNError> failure;
  };
  const auto seen = std::make_shared<Seen>();
  request->responseStreamSerialized(
      std::make_shared<const DecodableStreamSerializer<std::vector<int>>>(
          platform::coding::JSONDecoder{}, std::make_shared<const RefusingPreprocessor>()),
      Queue::makeSerial("test.stream.refusing"),
      [seen](const DataStreamRequest::Stream<std::vector<int>, PNError>& stream) {
        std::lock_guard lock(seen->mutex);
        if (stream.error()) seen->failure = *stream.error();
      });
  feed(request, "[1]");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->failure.has_value();
  }));
  std::lock_guard lock(seen->mutex);
  const auto& failure = seen->failure;
  EXPECT_EQ(failure->responseSerializationReason()->kind,
            PNError::ResponseSerializationFailureReason::Kind::customSerializationFailed);
  EXPECT_EQ(failure->underlyingError()->description(), "refused");

  EXPECT_EQ(StringStreamSerializer().serialize(streamBytesOf("\xC3(")), "\xEF\xBF\xBD(");
  EXPECT_EQ(PassthroughStreamSerializer().serialize(streamBytesOf("raw")), streamBytesOf("raw"));
}

TEST_F(DataStreamRequestTest, ATokenOutlivingItsRequestDoesNothing) {
  auto request = makeRequest();
  // Shared with the handler: a failed ASSERT leaves it to run later.
  struct Seen {
    std::mutex mutex;
    std::optional<DataStreamRequest::CancellationToken> token;
  };
  const auto seen = std::make_shared<Seen>();
  request->responseStream(Queue::makeSerial("test.stream.token"),
                          [seen](const DataStreamRequest::Stream<Bytes, Never>& stream) {
                            std::lock_guard lock(seen->mutex);
                            if (stream.completion()) seen->token = stream.token;
                          });
  finish(request);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->token.has_value();
  }));
  EXPECT_TRUE(request->isFinished());
  std::weak_ptr<DataStreamRequest> weak = request;
  request.reset();
  // Let the queues drop their last references.
  underlying_->sync([] {});
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  std::lock_guard lock(seen->mutex);
  auto& token = seen->token;
  token->cancel();
  EXPECT_TRUE(token->request.expired());
}

TEST_F(DataStreamRequestTest, WithoutHandlersTheBodyStillReachesTheInputStream) {
  const auto request = makeRequest();
  const auto input = request->asInputStream(4);
  ASSERT_TRUE(input);
  EXPECT_TRUE(request->isResumed());
  feed(request, "no ");
  feed(request, "handlers");
  EXPECT_EQ(request->withStreamMutableState([](auto& s) { return s.numberOfExecutingStreams; }), 0);
  finish(request);
  input->open();
  const auto all = input->readAll();
  ASSERT_TRUE(all.isSuccess());
  EXPECT_EQ(std::string(all.success()->begin(), all.success()->end()), "no handlers");
}

TEST_F(DataStreamRequestTest, AnInputStreamThatCannotGetTheWholeBodyEndsWithAnError) {
  const auto request = makeRequest();
  const auto first = request->asInputStream(1024);
  feed(request, "to the first");
  // A newer view takes the rest of the body: the first cannot have it all.
  const auto second = request->asInputStream(1024);
  feed(request, "to the second");
  first->open();
  std::vector<std::uint8_t> buffer(64);
  EXPECT_EQ(first->read(buffer.data(), buffer.size()), 12);
  EXPECT_EQ(first->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(first->streamError());

  // A retry after part of the body went out: the reader cannot tell the
  // attempts apart, so the view ends with an error.
  underlying_->sync([&] { request->prepareForRetry(); });
  second->open();
  EXPECT_EQ(second->read(buffer.data(), buffer.size()), 13);
  EXPECT_EQ(second->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(second->streamError());

  // The request's own error ends a view with that error.
  const auto failing = makeRequest();
  const auto third = failing->asInputStream(1024);
  finish(failing, PNError::sessionTaskFailed(platform::Error::posix(ECONNRESET)));
  third->open();
  EXPECT_EQ(third->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(third->streamError());
  ASSERT_TRUE(asPNError(*third->streamError()));
  EXPECT_TRUE(asPNError(*third->streamError())->isSessionTaskError());

  // A view made after the request has ended gets nothing more: it ends at
  // once, with the request's error when there is one, instead of waiting
  // for ever.
  const auto late = failing->asInputStream(1024);
  late->open();
  // Checked first, so that a regression fails instead of blocking the read.
  ASSERT_TRUE(late->hasBytesAvailable());
  EXPECT_EQ(late->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(late->streamError());
  ASSERT_TRUE(asPNError(*late->streamError()));
  EXPECT_TRUE(asPNError(*late->streamError())->isSessionTaskError());

  const auto clean = makeRequest();
  feed(clean, "gone");
  finish(clean);
  const auto afterClean = clean->asInputStream(1024);
  afterClean->open();
  ASSERT_TRUE(afterClean->hasBytesAvailable());
  EXPECT_EQ(afterClean->read(buffer.data(), buffer.size()), -1);
  ASSERT_TRUE(afterClean->streamError());
  EXPECT_FALSE(asPNError(*afterClean->streamError()));
}

class DataStreamRequestFatalTest : public DataStreamRequestTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The delegate's calls keep chunk order and the input-stream view's flow
// control only on the underlying queue.
TEST_F(DataStreamRequestFatalTest, DelegateCallsOffTheUnderlyingQueueStopTheProcess) {
  const auto request = makeRequest();
  const std::string message = "expected to run on queue 'test.stream.underlying'";
  EXPECT_DEATH(request->didReceiveData(streamBytesOf("chunk")), message);
  EXPECT_DEATH(request->didReceiveResponse(std::make_shared<const platform::HTTPURLResponse>(
                                               *platform::URL::parse("http://host.invalid/"), 200,
                                               "HTTP/1.1", platform::HTTPHeaderFields{}),
                                           [](platform::URLSessionResponseDisposition) {}),
               message);
  EXPECT_DEATH(request->finish(), message);
}

}  // namespace
}  // namespace pneumatic
