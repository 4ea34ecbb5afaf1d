// One text message echoed by the WebSocket echo server, per iteration:
// through a WebSocketRequest (events on a serial queue), through the URL
// session's WebSocket task alone, and through a raw Boost.Beast client doing
// the same over one connection. The ratios at the end show what each layer
// adds to a round trip.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench/common/ratio_reporter.h"
#include "net/core/session.h"
#include "net/requests/websocket_request.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/fixtures.h"

namespace {

using platform::dispatch::Queue;
using Message = pneumatic::WebSocketRequest::Message;

// All three benchmarks send this same 512-byte text, so their times differ by the client and not
// by the message.
const std::string kPayload(512, 'x');

// The static keeps a reference to the shared server for the whole run, so every benchmark talks to
// the same instance.
std::shared_ptr<pexamo::test::WebSocketServer>& server() {
  static auto instance = pexamo::test::WebSocketServer::shared();
  return instance;
}

// Counts echoed messages; the benchmark thread waits for each.
class Echoes final {
 public:
  void arrived() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // The flag is never cleared: after one failure every later wait returns false at once, and a
  // waiting thread is woken without sitting out the timeout.
  void failed() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }
  // False when it failed or did not come within ten seconds.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    // A failure satisfies the predicate to end the wait early, and the final test then turns it
    // into false. On a timeout wait_for returns the predicate's value, which is false while the
    // count is short.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return count_ >= count || failed_;
    }) && !failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool failed_ = false;
};

// The message handler is registered once and serves the whole loop. Each iteration sends one text
// and waits until the total of echoes reaches its own number, so only one message is under way at
// a time and the time is that of a full round trip.
void BM_Echo_WebSocketRequest(benchmark::State& state) {
  const auto session = pneumatic::Session::make(platform::URLSessionConfiguration::ephemeral());
  const auto request = session->webSocketRequest(server()->url());
  // Shared with the callbacks, which hold their own reference, so one that arrives after this
  // function has returned still finds a live object.
  auto echoes = std::make_shared<Echoes>();
  request->streamMessages(Queue::makeSerial("bench.websocket.events"),
                          [echoes](const Message&) { echoes->arrived(); });
  const auto sendQueue = Queue::makeSerial("bench.websocket.send");
  int expected = 0;
  bool ok = true;
  for (auto _ : state) {
    request->send(Message::text(kPayload), sendQueue, [echoes](const auto& result) {
      // A successful send is not counted as progress; only the echo itself ends the iteration.
      if (result.isFailure()) echoes->failed();
    });
    if (!echoes->waitFor(++expected)) {
      ok = false;
      break;
    }
  }
  // A loop left early has to be marked as skipped, since the library expects a benchmark to run
  // all its iterations otherwise.
  if (!ok) state.SkipWithError("an echo did not arrive");
  request->close(pneumatic::WebSocketRequest::CloseCode::normalClosure);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayload.size()));
}

// Differs from the request benchmark in that nothing streams messages: every iteration asks for
// one message with its own receive, paired with its send. An error from either marks the run as
// failed.
void BM_Echo_URLSessionTask(benchmark::State& state) {
  const auto session = platform::URLSession::make(platform::URLSessionConfiguration::ephemeral());
  const auto task = session->webSocketTask(*platform::URL::parse(server()->url()));
  task->resume();
  auto echoes = std::make_shared<Echoes>();
  int expected = 0;
  bool ok = true;
  for (auto _ : state) {
    task->send(Message::text(kPayload), [echoes](std::optional<platform::Error> error) {
      if (error) echoes->failed();
    });
    task->receive([echoes](platform::Result<Message, platform::Error> result) {
      if (result.success()) {
        echoes->arrived();
      } else {
        echoes->failed();
      }
    });
    if (!echoes->waitFor(++expected)) {
      ok = false;
      break;
    }
  }
  if (!ok) state.SkipWithError("an echo did not arrive");
  task->cancel(platform::URLSessionWebSocketTask::CloseCode::normalClosure, std::nullopt);
  session->finishTasksAndInvalidate();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayload.size()));
}

// The baseline works synchronously: write and read block on the benchmark thread, so no callback,
// queue or wake-up is part of its time and io never needs to be run.
void BM_Echo_RawBeast(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  bool ok = true;
  // These Beast and Asio calls throw on failure. Catching here turns a refused connection or a
  // broken read into a skipped benchmark, so the process goes on.
  try {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server()->port())));
    ws.handshake("127.0.0.1:" + std::to_string(server()->port()), "/");
    // Sends text frames, the same kind of message as Message::text in the other two.
    ws.text(true);
    beast::flat_buffer buffer;
    for (auto _ : state) {
      ws.write(asio::buffer(kPayload));
      ws.read(buffer);
      // read appends to the buffer, so without this it would grow by 512 bytes with every echo.
      buffer.consume(buffer.size());
    }
    ws.close(beast::websocket::close_code::normal);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) state.SkipWithError("the raw client failed");
  // Counts the payload once per round trip, not once per direction: 1000 iterations give 512,000
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayload.size()));
}

BENCHMARK(BM_Echo_WebSocketRequest)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Echo_URLSessionTask)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Echo_RawBeast)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Brings the server up before anything is timed.
  server();
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    std::printf("\necho round trip, WebSocketRequest / raw Beast: %.3f\n",
                r.ratio("BM_Echo_WebSocketRequest", "BM_Echo_RawBeast"));
    std::printf("echo round trip, URL session task / raw Beast: %.3f\n",
                r.ratio("BM_Echo_URLSessionTask", "BM_Echo_RawBeast"));
    std::printf("echo round trip, WebSocketRequest / URL session task: %.3f\n",
                r.ratio("BM_Echo_WebSocketRequest", "BM_Echo_URLSessionTask"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
