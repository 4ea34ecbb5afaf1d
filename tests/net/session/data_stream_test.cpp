// Data stream requests against httpbin and nginx: handlers on several
// queues, cancellation through the token, the HTTP-response handler,
// validation, serialized chunks, and the input-stream view with slow readers
// and failing requests.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "net/requests/data_stream_request.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;

// What one stream handler saw: its chunks in order and its completions, each
// with whether it ran on the handler's queue.
template <class Success, class Failure>
class StreamRecord {
 public:
  using Stream = DataStreamRequest::Stream<Success, Failure>;

  // The queue given here must be the one the handler is registered on, so tests pass queue() along
  // with handler(); a call made on another queue is counted by offQueue().
  explicit StreamRecord(QueuePtr queue) : queue_(std::move(queue)) {}

  // The returned callable captures `this`, so the record has to stay at its address and outlive
  // the last delivery. Tests wait for completed() before they read it. `also` is an extra step run
  // on each event, used to cancel or to throw.
  DataStreamRequest::Handler<Success, Failure> handler(
      std::function<void(const Stream&)> also = nullptr) {
    return [this, also](const Stream& stream) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_->isCurrent()) ++offQueue_;
        // An event is either a completion or a chunk result. When completion() is null, result()
        // is dereferenced without a further check.
        if (const auto* completion = stream.completion()) {
          completions_.push_back(*completion);
        } else {
          // A late chunk is counted but still stored, so a test can see both that the order broke
          // and what arrived.
          if (!completions_.empty()) ++chunksAfterCompletion_;
          results_.push_back(*stream.result());
        }
      }
      // Runs after the lock is released and after the event is stored. An `also` that throws or
      // cancels therefore leaves its chunk in the record, and it may call the accessors without
      // deadlock.
      if (also) also(stream);
    };
  }

  const QueuePtr& queue() const { return queue_; }
  std::vector<platform::Result<Success, Failure>> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // Keeps the successes only; failed chunks show up in results() alone. The lock is taken inside
  // results() and not here, because std::mutex cannot be locked twice by one thread.
  std::vector<Success> values() const {
    std::vector<Success> out;
    for (const auto& r : results()) {
      if (r.success()) out.push_back(*r.success());
    }
    return out;
  }
  // Returns a copy made under the lock, so the test thread can inspect it while the handler's
  // queue is still appending.
  std::vector<DataStreamRequest::Completion> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // This is the condition the tests poll in waitFor. Once it holds, completions().front() may be
  // read.
  bool completed() const { return !completions().empty(); }
  int offQueue() const {
    std::lock_guard lock(mutex_);
    return offQueue_;
  }
  int chunksAfterCompletion() const {
    std::lock_guard lock(mutex_);
    return chunksAfterCompletion_;
  }

 private:
  QueuePtr queue_;
  mutable std::mutex mutex_;
  std::vector<platform::Result<Success, Failure>> results_;
  std::vector<DataStreamRequest::Completion> completions_;
  int offQueue_ = 0;
  int chunksAfterCompletion_ = 0;
};

using RawRecord = StreamRecord<Bytes, DataStreamRequest::Never>;
using TextRecord = StreamRecord<std::string, DataStreamRequest::Never>;

// Where a body is cut into chunks is up to the transfer, so tests compare joined bodies and not
// lists of chunks.
std::string joined(const std::vector<Bytes>& chunks) {
  std::string all;
  for (const auto& chunk : chunks) all.append(chunk.begin(), chunk.end());
  return all;
}
std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& chunk : chunks) all += chunk;
  return all;
}

// The ids of httpbin's /stream/<n> lines, in order; fails on a broken line.
std::vector<int> streamLineIds(const std::string& body) {
  std::vector<int> ids;
  std::istringstream lines(body);
  std::string line;
  // getline drops the newline and gives no extra line after a final one, so two lines ending in
  // newlines yield two ids. An empty line in the middle reaches the parser and throws, as does a
  // line without "id".
  while (std::getline(lines, line)) {
    ids.push_back(nlohmann::json::parse(line).at("id").get<int>());
  }
  return ids;
}

// Reads the whole stream, `slice` bytes at a time, with an optional pause
// between reads; the error, if a read failed. A reader still waiting after
// 30 s fails the test, and is released by closing its stream.
struct ReadOutcome {
  // Holds what was read before the end or the error, so a failed read still leaves the earlier
  // bytes to check.
  std::string bytes;
  std::optional<platform::Error> error;
};
// Reading happens on its own thread because read() may block, which leaves the caller free to
// watch the time. The lambda holds its own shared_ptr, so the stream lives at least until the
// reader is done with it.
ReadOutcome readAll(const std::shared_ptr<platform::InputStream>& input, std::size_t slice,
                    std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  auto reading = std::async(std::launch::async, [input, slice, pause] {
    ReadOutcome outcome;
    // The view is opened here, on the reader's thread. The request may have been filling it before
    // that: one test waits for a full buffer first and only then calls readAll.
    input->open();
    std::vector<std::uint8_t> buffer(slice);
    for (;;) {
      const auto n = input->read(buffer.data(), buffer.size());
      // Zero means the end of the stream and a negative count a failure, whose cause is fetched
      // from streamError() before leaving the loop.
      if (n == 0) break;
      if (n < 0) {
        outcome.error = input->streamError();
        break;
      }
      // Only the first n bytes belong to this read. After a short read the rest of the buffer
      // still holds older data, so appending all of it would corrupt the body.
      outcome.bytes.append(buffer.begin(), buffer.begin() + n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return outcome;
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader is still waiting";
    // Closing has to come before get(), which would otherwise wait without limit for the blocked
    // reader. ADD_FAILURE does not return, so control does reach this line.
    input->close();
  }
  return reading.get();
}

// Reports the stream events the request sends its monitors.
class StreamMonitor final : public EventMonitor {
 public:
  platform::dispatch::QueuePtr queue() const override { return queue_; }
  void requestDidParseStream(const std::shared_ptr<DataStreamRequest>&,
                             const AnyResponse& result) override {
    // The events arrive on queue_ while the test thread reads the counters, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    // Text results are counted whether they succeeded or not, while vector<int> results count only
    // when they failed. These are the types that the text handler and the failing decoders
    // produce.
    if (result.streamResult<std::string>()) ++parsedTexts_;
    if (const auto* failed = result.streamResult<std::vector<int>>();
        failed && failed->isFailure()) {
      ++parseFailures_;
    }
  }
  void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>&,
                                                   const std::optional<platform::URLRequest>&,
                                                   const HTTPResponseRef&,
                                                   const ValidationResult& result) override {
    std::lock_guard lock(mutex_);
    // Appends one entry per validator report in order of arrival, to be compared as a whole with
    // ValidationCase::validations.
    validations_.push_back(result.isSuccess());
  }
  int parsedTexts() const {
    std::lock_guard lock(mutex_);
    return parsedTexts_;
  }
  int parseFailures() const {
    std::lock_guard lock(mutex_);
    return parseFailures_;
  }
  std::vector<bool> validations() const {
    std::lock_guard lock(mutex_);
    return validations_;
  }

 private:
  // A serial queue keeps the events in order and lets settleStreams wait for them with a single
  // empty block.
  QueuePtr queue_ = Queue::makeSerial("test.streamMonitor");
  mutable std::mutex mutex_;
  int parsedTexts_ = 0;
  int parseFailures_ = 0;
  std::vector<bool> validations_;
};

// The JSON body httpbin's /get sends, decoded.
struct EchoedGet {
  std::string url;
  static EchoedGet decode(platform::coding::Decoder& decoder) {
    auto c = decoder.container();
    return EchoedGet{c.decode<std::string>("url")};
  }
};

class DataStreamTest : public SessionTest {
 protected:
  // This static function hides the one in SessionTest, so the base version must be called by hand
  // or its suite setup would not run.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
  }
  // Adds whichever monitor streamMonitor_ points to at the time of the call. A test that wants
  // fresh counts replaces the pointer first and makes the session afterwards.
  std::shared_ptr<Session> makeStreamSession(SessionOptions options = {}) {
    options.eventMonitors.push_back(streamMonitor_);
    return makeSession(std::move(options));
  }
  // Call this before reading the stream monitor: a completed handler says nothing about events
  // still waiting on the monitor's queue. The order matters, since settling the session first lets
  // its events be queued, and the empty sync block then returns only after those ahead of it have
  // run.
  void settleStreams(const Session& session) {
    settle(session);
    streamMonitor_->queue()->sync([] {});
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<StreamMonitor> streamMonitor_ = std::make_shared<StreamMonitor>();
};

TEST_F(DataStreamTest, TwoHandlersOnTwoQueuesEachGetEveryChunkInOrderThenOneCompletion) {
  // A handler only sees the chunks that arrive after it is registered, and a
  // request starting at its first handler may have its whole body before the
  // second: the request starts once both are in place.
  SessionOptions options;
  options.startRequestsImmediately = false;
  const auto session = makeStreamSession(std::move(options));
  RawRecord raw(Queue::makeSerial("test.stream.raw"));
  TextRecord text(Queue::makeSerial("test.stream.text"));
  // Held by nothing but the session, as a request usually is.
  session->streamRequest(url("/stream/5"))
      ->responseStream(raw.queue(), raw.handler())
      ->responseStreamString(text.queue(), text.handler())
      ->resume();

  // The handlers run on separate queues and may finish in either order, so both completions are
  // awaited.
  ASSERT_TRUE(waitFor([&] { return raw.completed() && text.completed(); }));
  settleStreams(*session);
  EXPECT_EQ(streamLineIds(joined(raw.values())), (std::vector<int>{0, 1, 2, 3, 4}));
  // The two handlers must have seen the same bytes. Comparing them joined makes no demand on where
  // each one's chunks were cut.
  EXPECT_EQ(joined(text.values()), joined(raw.values()));
  EXPECT_EQ(raw.completions().size(), 1u);
  EXPECT_EQ(text.completions().size(), 1u);
  EXPECT_EQ(raw.chunksAfterCompletion(), 0);
  EXPECT_EQ(text.chunksAfterCompletion(), 0);
  EXPECT_EQ(raw.offQueue(), 0);
  EXPECT_EQ(text.offQueue(), 0);

  // The ASSERTs below guard the dereferences: a missing response or request ends the test there.
  const auto completion = raw.completions().front();
  EXPECT_FALSE(completion.error);
  ASSERT_TRUE(completion.response);
  EXPECT_EQ(completion.response->statusCode(), 200);
  ASSERT_TRUE(completion.request);
  EXPECT_EQ(completion.request->url->absoluteString(), url("/stream/5"));
  EXPECT_TRUE(completion.metrics);
  // The raw handler is on the same request, so this equality also shows that its byte chunks are
  // not counted as parsed text.
  EXPECT_EQ(streamMonitor_->parsedTexts(), static_cast<int>(text.results().size()));
  EXPECT_TRUE(monitor_->has("requestDidFinish"));
}

TEST_F(DataStreamTest, AHandlerCancellingThroughItsTokenStopsTheRequest) {
  const auto session = makeSession();
  RawRecord raw(Queue::makeSerial("test.stream.cancel"));
  // Four bytes, five seconds apart: without the cancel the end is 15 s away.
  const auto request = session->streamRequest(url("/drip?numbytes=4&duration=20"));
  request->responseStream(raw.queue(), raw.handler([](const RawRecord::Stream& stream) {
    // The handler is called for the completion too, which carries no value, hence the check before
    // cancelling.
    if (stream.value()) stream.cancel();
  }));

  ASSERT_TRUE(waitFor([&] { return raw.completed(); }));
  // The first byte was recorded before the cancel took effect, and none may be delivered after it:
  // one of the four, so a single star.
  EXPECT_EQ(joined(raw.values()), "*");
  ASSERT_TRUE(raw.completions().front().error);
  EXPECT_TRUE(raw.completions().front().error->isExplicitlyCancelledError());
  EXPECT_TRUE(request->isCancelled());
}

TEST_F(DataStreamTest, AThrowingHandlerFailsAndCancelsTheRequestWithItsError) {
  const auto session = makeSession();
  RawRecord raw(Queue::makeSerial("test.stream.throw"));
  const auto request = session->streamRequest(url("/drip?numbytes=4&duration=20"));
  request->responseStream(raw.queue(), raw.handler([](const RawRecord::Stream& stream) {
    // Throws only for a chunk. The completion that follows has no value, so it passes through and
    // is recorded normally.
    if (stream.value()) throw std::runtime_error("handler gave up");
  }));

  ASSERT_TRUE(waitFor([&] { return raw.completed(); }));
  const auto error = raw.completions().front().error;
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->isResponseSerializationError()) << error->errorDescription();
  // The std::runtime_error does not reach the completion as it was thrown, but inside a response
  // serialization error of the custom kind.
  EXPECT_EQ(error->responseSerializationReason()->kind,
            PNError::ResponseSerializationFailureReason::Kind::customSerializationFailed);
  EXPECT_TRUE(request->isCancelled());
}

TEST_F(DataStreamTest, TheHTTPResponseHandlerDecidesWhetherTheBodyFlows) {
  const auto session = makeSession();
  RawRecord refused(Queue::makeSerial("test.stream.refused"));
  const auto cancelled = session->streamRequest(url("/stream/3"));
  cancelled
      ->setHTTPResponseHandler(Queue::main(),
                               [](const HTTPResponseRef& response,
                                  DataStreamRequest::ResponseDispositionCompletion completion) {
                                 EXPECT_EQ(response->statusCode(), 200);
                                 // The handler answers through this callback. Choosing cancel ends
                                 // the request although the status was 200, so the stream handler
                                 // gets a completion and no chunk.
                                 completion(Request::ResponseDisposition::cancel);
                               })
      ->responseStream(refused.queue(), refused.handler());

  RawRecord observed(Queue::makeSerial("test.stream.observed"));
  // Atomic because the observer writes it on the main queue's turn and the check below reads it
  // separately.
  std::atomic<int> seenStatus = 0;
  // The observer receives no callback to answer with, so it can look at the response but not hold
  // back the body; all three lines are expected below.
  session->streamRequest(url("/stream/3"))
      ->setHTTPResponseObserver(
          Queue::main(),
          [&](const HTTPResponseRef& response) { seenStatus = response->statusCode(); })
      ->responseStream(observed.queue(), observed.handler());

  ASSERT_TRUE(waitFor([&] { return refused.completed() && observed.completed(); }));
  EXPECT_TRUE(refused.values().empty());
  ASSERT_TRUE(refused.completions().front().error);
  EXPECT_TRUE(refused.completions().front().error->isExplicitlyCancelledError());
  EXPECT_TRUE(cancelled->isCancelled());
  EXPECT_EQ(seenStatus.load(), 200);
  EXPECT_EQ(streamLineIds(joined(observed.values())), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(observed.completions().front().error);
}

// One row of the validation table: `attach` adds the validators to the request, and an empty
// `expected` means that the stream must complete without an error.
struct ValidationCase {
  std::string name;
  std::string path;
  std::optional<std::string> accept;
  std::function<void(DataStreamRequest&)> attach;
  std::optional<PNError::ResponseValidationFailureReason::Kind> expected;
  std::vector<bool> validations;  // the monitor's report of each validator that ran
};

TEST_F(DataStreamTest, ValidationFailsTheStreamAsTheChecksSay) {
  using Kind = PNError::ResponseValidationFailureReason::Kind;
  // The plain validate() reports the status check first and the content type second, and a failure
  // ends the run. So a 500 gives {false}, HTML sent to a JSON-only Accept gives {true, false}, and
  // a pass gives {true, true}. The rows with explicit codes, explicit types or a closure add a
  // single validator and expect a single entry.
  const std::vector<ValidationCase> cases = {
      {"default passes",
       "/stream/2",
       std::nullopt,
       [](auto& r) { r.validate(); },
       std::nullopt,
       {true, true}},
      {"status 500",
       "/status/500",
       std::nullopt,
       [](auto& r) { r.validate(); },
       Kind::unacceptableStatusCode,
       {false}},
      {"Accept json, html sent",
       "/html",
       "application/json",
       [](auto& r) { r.validate(); },
       Kind::unacceptableContentType,
       {true, false}},
      {"Accept text/*, json",
       "/html",
       "text/*, application/json",
       [](auto& r) { r.validate(); },
       std::nullopt,
       {true, true}},
      {"explicit codes",
       "/status/201",
       std::nullopt,
       [](auto& r) { r.validate(AcceptableStatusCodes{200}); },
       Kind::unacceptableStatusCode,
       {false}},
      {"explicit types",
       "/stream/1",
       std::nullopt,
       [](auto& r) { r.validate(AcceptableContentTypes{"text/plain"}); },
       Kind::unacceptableContentType,
       {false}},
      {"custom error",
       "/stream/1",
       std::nullopt,
       [](auto& r) {
         r.validate([](const std::optional<platform::URLRequest>& request,
                       const platform::HTTPURLResponse& response) -> ValidationResult {
           EXPECT_TRUE(request);
           EXPECT_EQ(response.statusCode(), 200);
           // The returned POSIX error must come out wrapped as customValidationFailed, not as a
           // bare platform error.
           return platform::failure(platform::Error::posix(EPROTO));
         });
       },
       Kind::customValidationFailed,
       {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own monitor, as validations() would otherwise still hold the entries of
    // earlier rows. It must be replaced before makeStreamSession picks it up.
    streamMonitor_ = std::make_shared<StreamMonitor>();
    const auto session = makeStreamSession();
    std::optional<HTTPHeaders> headers;
    if (c.accept) headers = HTTPHeaders{HTTPHeader::accept(*c.accept)};
    RawRecord record(Queue::makeSerial("test.stream.validation"));
    const auto request = session->streamRequest(url(c.path), HTTPMethod::get, headers);
    // Validators go on before the stream handler, because adding the first handler may start the
    // request.
    c.attach(*request);
    request->responseStream(record.queue(), record.handler());
    ASSERT_TRUE(waitFor([&] { return record.completed(); }));
    // The validator reports travel on the monitor's queue, so they are complete only after this,
    // not at the handler's completion.
    settleStreams(*session);
    const auto error = record.completions().front().error;
    if (!c.expected) {
      // gtest evaluates the streamed message only when the expectation fails, which is when
      // `error` holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(error) << error->errorDescription();
    } else {
      ASSERT_TRUE(error);
      ASSERT_TRUE(error->isResponseValidationError()) << error->errorDescription();
      EXPECT_EQ(error->responseValidationReason()->kind, *c.expected);
    }
    EXPECT_EQ(streamMonitor_->validations(), c.validations);
  }
}

TEST_F(DataStreamTest, DecodedChunksAndDecodingFailuresWithAndWithoutAutomaticCancel) {
  const auto session = makeStreamSession();
  StreamRecord<EchoedGet, PNError> decoded(Queue::makeSerial("test.stream.decoded"));
  session->streamRequest(url("/get"))
      ->responseStreamDecodable<EchoedGet>(decoded.queue(), decoded.handler());

  // Three bytes half a second apart, so (nearly always) one chunk each, none
  // of them a JSON array: every chunk fails.
  auto failing = [&](bool automaticallyCancel) {
    // The record sits on the heap because its mutex makes it immovable and its handler keeps its
    // address. The pair returned below moves only the pointer.
    auto record = std::make_unique<StreamRecord<std::vector<int>, PNError>>(
        Queue::makeSerial("test.stream.failing"));
    auto request = session->streamRequest(url("/drip?numbytes=3&duration=1.5"), HTTPMethod::get,
                                          std::nullopt, automaticallyCancel);
    request->responseStreamDecodable<std::vector<int>>(record->queue(), record->handler());
    return std::make_pair(std::move(record), request);
  };
  // Named, not bound: clang 14 lambdas cannot capture structured bindings.
  const auto keptPair = failing(false);
  const auto stoppedPair = failing(true);
  const auto& kept = keptPair.first;
  const auto& stopped = stoppedPair.first;
  const auto& stoppedRequest = stoppedPair.second;

  ASSERT_TRUE(waitFor([&] {
    return decoded.completed() && kept->completed() && stopped->completed();
  })) << decoded.completed()
      << kept->completed() << stopped->completed() << " " << decoded.results().size() << " "
      << kept->results().size() << " " << stopped->results().size();
  // Each chunk is decoded by itself, so this relies on the small /get body arriving in one piece.
  ASSERT_EQ(decoded.values().size(), 1u);
  EXPECT_EQ(decoded.values().front().url, url("/get"));
  EXPECT_FALSE(decoded.completions().front().error);

  // Without automatic cancel every byte arrives, each as a failure.
  const auto keptResults = kept->results();
  // Two chunks may now and then merge into one, so the test asks for at least two failures and not
  // for exactly three.
  ASSERT_GE(keptResults.size(), 2u);
  for (const auto& result : keptResults) {
    ASSERT_TRUE(result.failure());
    EXPECT_EQ(result.failure()->responseSerializationReason()->kind,
              PNError::ResponseSerializationFailureReason::Kind::decodingFailed);
  }
  EXPECT_FALSE(kept->completions().front().error);

  // With it the first failure is still delivered, then the request ends.
  const auto stoppedResults = stopped->results();
  ASSERT_GE(stoppedResults.size(), 1u);
  // Stopping early is shown by comparison: usually one failure here against three in the request
  // that was kept.
  EXPECT_LT(stoppedResults.size(), keptResults.size());
  EXPECT_TRUE(stoppedResults.front().failure());
  ASSERT_TRUE(stopped->completions().front().error);
  EXPECT_TRUE(stopped->completions().front().error->isExplicitlyCancelledError());
  EXPECT_TRUE(stoppedRequest->isCancelled());
  settleStreams(*session);
  // The monitor adds up both failing requests, for example 3 + 1 = 4. The EchoedGet result is of
  // another type and is not counted.
  EXPECT_EQ(streamMonitor_->parseFailures(),
            static_cast<int>(keptResults.size() + stoppedResults.size()));
}

TEST_F(DataStreamTest, TheInputStreamReadsTheWholeBody) {
  const auto session = makeSession();
  const auto request = session->streamRequest(url("/stream/5"));
  // No handler is added and resume() is not called: asking for the view is enough to get the
  // request going.
  const auto input = request->asInputStream(1024);
  ASSERT_TRUE(input);
  const auto outcome = readAll(input, 100);
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(streamLineIds(outcome.bytes), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(DataStreamTest, ASlowReaderOfALargeBodyLosesNothing) {
  const auto session = makeSession();
  // Rebuilds the file's content from its size and seed, so the comparison does not need a second
  // download.
  const std::string expected = pexamo::test::deterministicBytes(
      nginx_->largeFileSize(), pexamo::test::NginxServer::kLargeFileSeed);
  const auto request = session->streamRequest(nginx_->httpUrl("/large.bin"));
  const auto input = request->asInputStream(64 * 1024);
  // Small reads with pauses, so that the body outruns the reader.
  const auto outcome = readAll(input, 4096, std::chrono::microseconds(20));
  EXPECT_FALSE(outcome.error) << *outcome.error;
  ASSERT_EQ(outcome.bytes.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole bodies, as EXPECT_EQ
  // would.
  EXPECT_TRUE(outcome.bytes == expected);

  // httpbin's seeded bytes, in many chunks, against the same body in memory.
  const auto seeded = url("/stream-bytes/102400?seed=7&chunk_size=1000");
  std::optional<DataResponse<SharedBytes>> whole;
  session->request(seeded)->responseData([&](const auto& r) { whole = r; });
  // One after the other: httpbin seeds one generator for all its threads.
  ASSERT_TRUE(waitFor([&] { return whole.has_value(); }));
  ASSERT_TRUE(whole->value());
  // Only the view is kept here; the request itself is left to the session, and the body must still
  // arrive whole.
  const auto streamed = session->streamRequest(seeded)->asInputStream(2048);
  // The sizes are chosen not to line up: 102400 bytes are 102 chunks of 1000 and one of 400, while
  // reads of 700 need at least 147 turns, so reads cross chunk and buffer edges.
  const auto slow = readAll(streamed, 700, std::chrono::microseconds(50));
  EXPECT_FALSE(slow.error);
  EXPECT_EQ(slow.bytes.size(), 102400u);
  EXPECT_TRUE(slow.bytes == textOf(whole->value()->bytes()));
}

TEST_F(DataStreamTest, AFullBufferSuspendsTheTaskUntilTheReaderDrainsIt) {
  const auto session = makeSession();
  // 200 bytes, one every 5 ms: the pause lands long before the end.
  const auto request = session->streamRequest(url("/drip?numbytes=200&duration=1"));
  // Nobody reads yet, so 16 of the 200 bytes are enough to fill the view.
  const auto input = request->asInputStream(16);
  ASSERT_TRUE(waitFor([&] {
    const auto task = request->task();
    // The task may not exist yet when polling starts, so it is checked for null before its state
    // is read.
    return task && task->state() == platform::URLSessionTaskState::suspended;
  }));
  // Only the underlying task is suspended. The request still counts as resumed, since the pause is
  // not one the caller asked for.
  EXPECT_TRUE(request->isResumed());
  // Draining the buffer has to wake the task again; if it did not, the read would block until the
  // 30 s limit in readAll.
  const auto outcome = readAll(input, 8);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.bytes, std::string(200, '*'));
  // The reader can see the end of the stream before the request has marked itself finished, so
  // this is polled.
  ASSERT_TRUE(waitFor([&] { return request->isFinished(); }));
}

TEST_F(DataStreamTest, AReaderLeavingEarlyLetsAPausedRequestRunToItsEnd) {
  const auto session = makeSession();
  RawRecord raw(Queue::makeSerial("test.stream.abandoned"));
  const auto request = session->streamRequest(url("/drip?numbytes=40&duration=0.4"));
  request->responseStream(raw.queue(), raw.handler());
  // Not const, because dropping this pointer is how the reader leaves.
  auto input = request->asInputStream(8);
  input->open();
  ASSERT_TRUE(waitFor([&] {
    const auto task = request->task();
    return task && task->state() == platform::URLSessionTaskState::suspended;
  }));
  input.reset();  // closed unread
  // If the pause outlived the view, the task would stay suspended and this wait would fail.
  ASSERT_TRUE(waitFor([&] { return raw.completed(); }));
  EXPECT_FALSE(raw.completions().front().error);
  // The raw handler gets all 40 bytes, including those that came before and after the 8-byte view
  // filled up.
  EXPECT_EQ(joined(raw.values()), std::string(40, '*'));
}

TEST_F(DataStreamTest, ANewerInputStreamTakesOverATaskPausedForTheEarlierOne) {
  const auto session = makeSession();
  const auto request = session->streamRequest(url("/drip?numbytes=60&duration=0.3"));
  const auto first = request->asInputStream(8);
  ASSERT_TRUE(waitFor([&] {
    const auto task = request->task();
    return task && task->state() == platform::URLSessionTaskState::suspended;
  }));
  // The earlier view is never read: the rest of the body must still reach
  // the newer one.
  const auto second = request->asInputStream(1024);
  const auto rest = readAll(second, 64);
  EXPECT_FALSE(rest.error) << *rest.error;
  // Read only after the second view is done: the first still hands out the bytes it had taken,
  // then reports an error because it was replaced before the end.
  const auto start = readAll(first, 64);
  ASSERT_TRUE(start.error);
  EXPECT_FALSE(start.bytes.empty());
  // The split point depends on how the bytes arrived, so only the sum is fixed. If the first view
  // held 8, the second must have the other 52, with none lost or repeated.
  EXPECT_EQ(start.bytes + rest.bytes, std::string(60, '*'));
  ASSERT_TRUE(waitFor([&] { return request->isFinished(); }));
}

TEST_F(DataStreamTest, ARequestEndingWithAnErrorGivesTheReaderAnError) {
  const auto session = makeSession();
  // The first byte at once, the next after ten seconds: the one-second
  // timeout ends the request mid-way.
  const auto timedOut = session->streamRequest(
      url("/drip?numbytes=3&duration=30"), HTTPMethod::get, std::nullopt, false, nullptr,
      [](platform::URLRequest& request) { request.timeoutInterval = 1; });
  // The byte that arrived before the timeout is still readable; the error comes after it.
  const auto outcome = readAll(timedOut->asInputStream(1024), 64);
  EXPECT_EQ(outcome.bytes, "*");
  ASSERT_TRUE(outcome.error);
  // The stream reports a general platform error. asPNError gives null when it is not one of this
  // library's own, which the next check rules out.
  const auto* error = asPNError(*outcome.error);
  ASSERT_TRUE(error) << *outcome.error;
  EXPECT_TRUE(error->isSessionTaskError()) << error->errorDescription();

  // A validation failure after the whole body arrived is an error too.
  const auto invalid = session->streamRequest(url("/status/418"));
  // Added before the view is taken, because asking for the view starts the request.
  invalid->validate();
  const auto refused = readAll(invalid->asInputStream(1024), 64);
  ASSERT_TRUE(refused.error);
  ASSERT_TRUE(asPNError(*refused.error));
  EXPECT_TRUE(asPNError(*refused.error)->isResponseValidationError());

  // So is a cancel from a handler.
  const auto cancelled = session->streamRequest(url("/drip?numbytes=4&duration=20"));
  // The handler and the view share one request, so a cancel from the handler must also wake a
  // reader blocked on the view. The bytes read before that are not checked.
  cancelled->responseStream(Queue::makeSerial("test.stream.cancelReader"), [](const auto& stream) {
    if (stream.value()) stream.cancel();
  });
  const auto stopped = readAll(cancelled->asInputStream(1024), 64);
  ASSERT_TRUE(stopped.error);
  ASSERT_TRUE(asPNError(*stopped.error));
  EXPECT_TRUE(asPNError(*stopped.error)->isExplicitlyCancelledError());
}

TEST_F(DataStreamTest, EncodableParametersGoIntoTheStreamedRequest) {
  const auto session = makeSession();
  RawRecord raw(Queue::makeSerial("test.stream.encodable"));
  // With GET the parameters go into the query string, which httpbin echoes under "args". Query
  // values are text, so the number 3 comes back as "3".
  session->streamRequestEncodable(url("/get"), HTTPMethod::get, Credentials{"ada", 3})
      ->responseStream(raw.queue(), raw.handler());
  ASSERT_TRUE(waitFor([&] { return raw.completed(); }));
  // Joined before parsing, since a chunk by itself need not be complete JSON.
  const auto body = nlohmann::json::parse(joined(raw.values()));
  EXPECT_EQ(body["args"]["user"], "ada");
  EXPECT_EQ(body["args"]["level"], "3");
}

}  // namespace
}  // namespace pneumatic::test
