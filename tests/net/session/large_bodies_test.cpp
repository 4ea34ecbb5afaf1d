// Large and hostile bodies through data, stream and upload requests: bodies
// that expand a thousandfold on decoding, a stream whose handler is slower
// than the wire, lengths announced and never sent, and upload bytes that are
// shared rather than copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/core/upload_request.h"
#include "net/requests/data_stream_request.h"
#include "platform/urlsession/url_error.h"
#include "tests/net/session/session_test_support.h"
#include "tests/support/python_server.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

constexpr std::size_t kMiB = 1 << 20;

// The process's committed address space (VmData), in bytes.
std::int64_t committedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  }
  return -1;
}

bool allZeros(const Bytes& bytes) {
  return bytes.empty() ||
         (bytes.front() == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

class LargeBodiesTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    hostile_ = std::make_unique<pexamo::test::PythonServer>(pexamo::test::PythonServerOptions{
        .script = "peers/hostile_server.py", .arguments = {}, .name = "hostile-server"});
  }
  static void TearDownTestSuite() { hostile_.reset(); }
  static std::string hostileURL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(hostile_->port()) + path;
  }
  static inline std::unique_ptr<pexamo::test::PythonServer> hostile_;
};

TEST_F(LargeBodiesTest, SeventyMegabytesOfGzippedZerosArriveWholeThroughDataAndStreamRequests) {
  const auto session = makeSession();
  // The brotli reply of the same kind goes through the URL session's own
  // tests; one coding here keeps this binary within its time limit.
  for (const std::string coding : {"gzip"}) {
    SCOPED_TRACE(coding);
    const std::string path = "/zeros?mb=70&coding=" + coding;

    std::optional<DataResponse<SharedBytes>> data;
    session->request(hostileURL(path))->responseData([&](const auto& r) { data = r; });

    std::atomic<std::size_t> streamed = 0;
    std::atomic<bool> streamedZeros = true;
    std::mutex mutex;
    std::optional<DataStreamRequest::Completion> completion;
    const auto completed = [&] {
      std::lock_guard lock(mutex);
      return completion.has_value();
    };
    session->streamRequest(hostileURL(path))
        ->responseStream(Queue::makeSerial("test.large.stream"),
                         [&](const DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>& s) {
                           if (const auto* c = s.completion()) {
                             std::lock_guard lock(mutex);
                             completion = *c;
                             return;
                           }
                           const Bytes& chunk = *s.result()->success();
                           streamed += chunk.size();
                           if (!allZeros(chunk)) streamedZeros = false;
                         });

    ASSERT_TRUE(waitFor([&] { return data && completed(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(data->value()) << data->debugDescription();
    EXPECT_EQ(data->value()->size(), 70 * kMiB);
    EXPECT_TRUE(allZeros(data->value()->bytes()));
    EXPECT_FALSE(completion->error);
    EXPECT_EQ(streamed.load(), 70 * kMiB);
    EXPECT_TRUE(streamedZeros.load());
  }
}

TEST_F(LargeBodiesTest, AStreamWhoseHandlerSleepsKeepsItsUndeliveredBytesUnderTheBound) {
  const auto session = makeSession();
  std::atomic<std::size_t> streamed = 0;
  std::mutex mutex;
  std::optional<DataStreamRequest::Completion> completion;
  const auto completed = [&] {
    std::lock_guard lock(mutex);
    return completion.has_value();
  };
  auto request = session->streamRequest(hostileURL("/body?mb=300&length=1"));
  request->responseStream(Queue::makeSerial("test.large.sleepy"),
                          [&](const DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>& s) {
                            if (const auto* c = s.completion()) {
                              std::lock_guard lock(mutex);
                              completion = *c;
                              return;
                            }
                            streamed += s.result()->success()->size();
                            // Slower than the wire.
                            std::this_thread::sleep_for(std::chrono::microseconds(500));
                          });
  ASSERT_TRUE(waitFor(completed, std::chrono::seconds(240)));
  EXPECT_FALSE(completion->error);
  EXPECT_EQ(streamed.load(), 300 * kMiB);
  const auto task = std::dynamic_pointer_cast<platform::URLSessionDataTask>(request->task());
  ASSERT_TRUE(task);
  const auto& window = task->receiveWindow();
  // Bytes taken from the wire and not yet handled never passed the bound by
  // more than the early buffer handed on with the first delivery and one
  // read of the wire; the handler did fall behind.
  EXPECT_LE(window->highWater(),
            window->limit() + static_cast<std::int64_t>(1024 * 1024 + 512 * 1024));
  EXPECT_GE(window->highWater(), window->limit());
  EXPECT_EQ(window->held(), 0);
}

TEST_F(LargeBodiesTest, TheBodyIsHeldOnceFromTheTransferToEveryResponse) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> first, unserialized;
  // Delivered on a queue of its own while the test polls from the main one.
  struct Second {
    std::mutex mutex;
    std::optional<DataResponse<SharedBytes>> response;
  };
  const auto delivered = std::make_shared<Second>();
  auto request = session->request(hostileURL("/body?mb=4&length=1"));
  request->responseData([&](const auto& r) { first = r; })
      ->responseData(Queue::makeSerial("test.large.second"),
                     [delivered](const auto& r) {
                       std::lock_guard lock(delivered->mutex);
                       delivered->response = r;
                     })
      ->response([&](const auto& r) { unserialized = r; });
  const auto takeSecond = [&] {
    std::lock_guard lock(delivered->mutex);
    return delivered->response;
  };
  ASSERT_TRUE(waitFor([&] { return first && unserialized && takeSecond(); }));
  const auto second = takeSecond();
  ASSERT_TRUE(first->value()) << first->debugDescription();
  ASSERT_TRUE(second->value());
  EXPECT_EQ(first->value()->size(), 4 * kMiB);
  // One body: the request's, each response's data and each serialized value
  // are the same bytes, not copies of them.
  const Bytes* held = request->data().shared().get();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(first->data.shared().get(), held);
  EXPECT_EQ(first->value()->shared().get(), held);
  EXPECT_EQ(second->data.shared().get(), held);
  EXPECT_EQ(second->value()->shared().get(), held);
  // The bytes are the server's pattern (0, 1, ..., 255, 0, ...).
  bool pattern = true;
  for (std::size_t i = 0; i < held->size() && pattern; i += 4093) pattern = (*held)[i] == i % 256;
  EXPECT_TRUE(pattern);
  // The raw handler hands out the same bytes too.
  ASSERT_TRUE(unserialized->value() && *unserialized->value());
  EXPECT_EQ(unserialized->value()->shared().get(), held);
  EXPECT_EQ(unserialized->data.shared().get(), held);
}

TEST_F(LargeBodiesTest, ABodyTakenWhileArrivingStaysAsItWasTaken) {
  // Bodies taken while later chunks still arrive: each keeps the length it
  // had (the request goes on in storage of its own), and the whole body
  // arrives.
  const auto session = makeSession();
  // Progress is delivered on a queue of its own and may still run after the
  // response has arrived on the main queue, or after an assertion ended the
  // test: the handler holds what it writes.
  struct Taken {
    std::mutex mutex;
    std::vector<std::pair<SharedBytes, std::size_t>> bodies;
  };
  const auto taken = std::make_shared<Taken>();
  const auto progressQueue = Queue::makeSerial("test.large.progress");
  std::optional<DataResponse<SharedBytes>> whole;
  auto request = session->request(hostileURL("/body?mb=16&length=0"));
  std::weak_ptr<DataRequest> weak = request;
  request
      ->downloadProgress(progressQueue,
                         [taken, weak](const platform::Progress&) {
                           const auto me = weak.lock();
                           if (!me) return;
                           auto body = me->data();
                           const std::size_t size = body.size();
                           std::lock_guard lock(taken->mutex);
                           taken->bodies.emplace_back(std::move(body), size);
                         })
      ->responseData([&](const auto& r) { whole = r; });
  ASSERT_TRUE(waitFor([&] { return whole.has_value(); }, std::chrono::seconds(120)));
  // Every chunk's progress was queued before the request finished: once the
  // queue is drained, no handler is left to run.
  progressQueue->sync([] {});
  ASSERT_TRUE(whole->value()) << whole->debugDescription();
  ASSERT_EQ(whole->value()->size(), 16 * kMiB);
  // Without a length the body is gathered in pieces and joined: every byte
  // is the server's pattern, in order.
  const Bytes& joined = whole->value()->bytes();
  bool pattern = true;
  for (std::size_t i = 0; i < joined.size() && pattern; i += 4093) pattern = joined[i] == i % 256;
  EXPECT_TRUE(pattern);
  std::lock_guard lock(taken->mutex);
  ASSERT_FALSE(taken->bodies.empty());
  std::size_t partial = 0;
  for (const auto& [body, size] : taken->bodies) {
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), whole->value()->begin()));
    if (size < 16 * kMiB) ++partial;
  }
  EXPECT_GT(partial, 0u);
}

TEST_F(LargeBodiesTest, ADataRequestOverTheBufferLimitFailsAsTooLongAStreamDoesNot) {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.maximumBufferedBodyLength = static_cast<std::int64_t>(kMiB);
  const auto session = Session::make(configuration);
  for (const std::string path : {"/body?mb=4&length=1", "/body?mb=4&length=0"}) {
    SCOPED_TRACE(path);
    std::optional<DataResponse<SharedBytes>> data;
    session->request(hostileURL(path))->responseData([&](const auto& r) { data = r; });
    ASSERT_TRUE(waitFor([&] { return data.has_value(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(data->error()) << data->debugDescription();
    ASSERT_TRUE(data->error()->underlyingError());
    EXPECT_EQ(data->error()->underlyingError()->code(),
              static_cast<std::int64_t>(platform::URLErrorCode::dataLengthExceedsMaximum));
  }
  // A stream hands its chunks on: the same body arrives whole.
  std::atomic<std::size_t> streamed = 0;
  std::mutex mutex;
  std::optional<DataStreamRequest::Completion> completion;
  session->streamRequest(hostileURL("/body?mb=4&length=1"))
      ->responseStream(Queue::makeSerial("test.large.unlimited"),
                       [&](const DataStreamRequest::Stream<Bytes, DataStreamRequest::Never>& s) {
                         if (const auto* c = s.completion()) {
                           std::lock_guard lock(mutex);
                           completion = *c;
                           return;
                         }
                         streamed += s.result()->success()->size();
                       });
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(mutex);
        return completion.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(completion->error);
  EXPECT_EQ(streamed.load(), 4 * kMiB);
}

TEST_F(LargeBodiesTest, AnAnnouncedLengthThatNeverArrivesCommitsLittleMemory) {
  // Sixty-four connections at once, each told of a 1 GiB body that stops
  // after 1 KiB: what the process holds follows the bytes that came, not
  // the lengths announced.
  constexpr int kRequests = 64;
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.httpMaximumConnectionsPerHost = kRequests;
  const auto session = Session::make(configuration);
  // On the main queue; shared with the handlers, which an early end of the
  // test may leave behind.
  const auto completed = std::make_shared<int>(0);
  const auto burst = [&](const std::string& path) {
    std::vector<std::shared_ptr<DataRequest>> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.push_back(session->request(hostileURL(path + "&n=" + std::to_string(i))));
      requests.back()->response([completed](const DataResponse<SharedBytes>&) { ++*completed; });
    }
    return requests;
  };
  // A burst of the same shape that ends makes the threads, connections and
  // buffers any burst needs before the measurement starts.
  burst("/stall?announce=1024&send=1024");
  ASSERT_TRUE(waitFor([&] { return *completed == kRequests; }, std::chrono::seconds(60)));

  const std::int64_t before = committedBytes();
  const auto stalled = burst("/stall?announce=1073741824&send=1024");
  const auto arrived = [&] {
    return std::count_if(stalled.begin(), stalled.end(), [](const auto& request) {
      return request->downloadProgress().completedUnitCount() >= 1024;
    });
  };
  ASSERT_TRUE(waitFor([&] { return arrived() == kRequests; }, std::chrono::seconds(60)))
      << arrived() << " of " << kRequests << " requests received their first bytes; "
      << *completed - kRequests << " ended";
  const std::int64_t grown = committedBytes() - before;
  RecordProperty("VmDataGrowthKiB", std::to_string(grown >> 10));
  EXPECT_LT(grown, std::int64_t{128} << 20) << "VmData grew by " << (grown >> 20) << " MiB";
  for (const auto& request : stalled) request->cancel();
  ASSERT_TRUE(waitFor([&] { return *completed == 2 * kRequests; }));
}

TEST_F(LargeBodiesTest, UploadBytesAreSharedFromTheCallerToTheWire) {
  const auto session = makeSession();
  auto body = std::make_shared<const Bytes>(bytesOf("shared body"));
  std::optional<DataResponse<nlohmann::json>> echoed;
  auto upload = session->uploadData(body, url("/post"), HTTPMethod::post,
                                    HTTPHeaders{HTTPHeader::contentType("text/plain")});
  upload->responseJSON([&](const auto& r) { echoed = r; });
  ASSERT_TRUE(waitFor([&] { return echoed.has_value(); }));
  ASSERT_TRUE(echoed->value()) << echoed->debugDescription();
  EXPECT_EQ((*echoed->value())["data"], "shared body");
  ASSERT_TRUE(upload->uploadable());
  // The uploadable is the caller's bytes, not a copy of them; so are the
  // copies the request handed around.
  EXPECT_EQ(upload->uploadable()->bytes(), body.get());
  EXPECT_EQ(upload->uploadable()->sharedBytes(), body);
}

TEST_F(LargeBodiesTest, ARequestNobodyHoldsLetsGoOfItsBodyAndHandlers) {
  // Once its response has been delivered and the caller lets the request go,
  // nothing keeps its body or the handlers it was given: a long-lived session
  // does not accumulate what its requests received.
  struct Case {
    const char* name;
    const char* path;
    bool cancelWhileArriving;
    bool validate;
  };
  const Case cases[] = {
      {"whole body of announced length", "/body?mb=4&length=1", false, false},
      {"whole body gathered in pieces", "/body?mb=4&length=0", false, true},
      {"cancelled while arriving", "/body?mb=64&length=0", true, false},
  };
  const auto session = makeSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::mutex mutex;
      bool delivered = false;
      std::weak_ptr<const Bytes> body;
    };
    auto seen = std::make_shared<Seen>();
    // Held by each handler and nowhere else once the test lets go of it.
    auto handlerToken = std::make_shared<int>(0);
    const std::weak_ptr<int> handlersAlive = handlerToken;
    const auto progressQueue = Queue::makeSerial("test.large.release.progress");
    const auto responseQueue = Queue::makeSerial("test.large.release.response");
    auto request = session->request(hostileURL(c.path));
    const std::weak_ptr<DataRequest> weakRequest = request;
    if (c.validate) request->validate();
    request
        ->downloadProgress(progressQueue,
                           [handlerToken, weakRequest,
                            cancel = c.cancelWhileArriving](const platform::Progress& progress) {
                             if (!cancel || progress.completedUnitCount() < (1 << 20)) return;
                             if (const auto me = weakRequest.lock()) me->cancel();
                           })
        ->responseData(responseQueue, [handlerToken, seen](const DataResponse<SharedBytes>& r) {
          std::lock_guard lock(seen->mutex);
          seen->delivered = true;
          seen->body = r.data.shared();
        });
    handlerToken.reset();
    ASSERT_TRUE(pexamo::test::waitUntil(
        [&] {
          std::lock_guard lock(seen->mutex);
          return seen->delivered;
        },
        std::chrono::seconds(60)));
    request.reset();
    progressQueue->sync([] {});
    responseQueue->sync([] {});
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard lock(seen->mutex);
      return weakRequest.expired() && handlersAlive.expired() && seen->body.expired();
    })) << "request held: "
        << !weakRequest.expired() << ", handlers held: " << !handlersAlive.expired()
        << ", body held: " << !seen->body.expired();
  }
}

}  // namespace
}  // namespace pneumatic::test
