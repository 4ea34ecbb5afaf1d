// What a request through Session costs against raw libcurl doing the same
// work, in one run and against one loopback nginx: small GETs one after the
// other (the URL session underneath measured alone too), a burst of 64 small
// GETs, 50 MB uploads from memory and from a file, a 100 MB download into a
// file, a 100 MB data request into memory, and the deflate request compressor
// against compress2. Every benchmark runs once per round, rounds interleaved
// at random; the summary gives, per row, the median of the per-round ratios
// with their lowest and highest, and beside wall time the CPU time over all
// threads and the context switches per operation.
//
// --load runs the same rounds while four busy processes (so that they do not
// count as our CPU) load the machine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common/cost_meter.h"
#include "bench/common/default_flags.h"
#include "bench/common/process_usage.h"
#include "bench/common/round_reporter.h"
#include "bench/common/transfers.h"
#include "net/core/session.h"
#include "net/features/deflate_request_compressor.h"
#include "net/requests/download_request.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/cpu_load.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using pexamo::bench::CostMeter;
using platform::dispatch::Queue;
namespace mainqueue = platform::dispatch::mainqueue;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLargeSize = 100 * 1024 * 1024;
constexpr std::size_t kUploadSize = 50 * 1024 * 1024;
constexpr std::size_t kDeflateSize = 10 * 1024 * 1024;
constexpr int kBurst = 64;
constexpr auto kTimeout = std::chrono::seconds(120);

std::shared_ptr<pexamo::test::NginxServer>& nginx() {
  static std::shared_ptr<pexamo::test::NginxServer> server = [] {
    pexamo::test::NginxOptions options;
    options.largeFileSize = kLargeSize;
    // Reads the whole request body (in memory) and answers with two bytes.
    options.extraServerDirectives =
        "    location = /sink { client_body_buffer_size 64m; echo_read_request_body; "
        "echo -n ok; }";
    auto s = std::make_shared<pexamo::test::NginxServer>(options);
    s->addFile("small.txt", std::string(100, 'x'));
    return s;
  }();
  return server;
}

const pexamo::test::TempDir& directory() {
  static const pexamo::test::TempDir dir("bench-net-cost");
  return dir;
}

std::string smallURL() {
  return nginx()->httpUrl("/small.txt");
}
std::string largeURL() {
  return nginx()->httpUrl("/" + std::string(pexamo::test::NginxServer::kLargeFile));
}
std::string sinkURL() {
  return nginx()->httpUrl("/sink");
}

const Bytes& uploadBody() {
  static const Bytes body = [] {
    const std::string text = pexamo::test::deterministicBytes(kUploadSize, 7);
    return Bytes(text.begin(), text.end());
  }();
  return body;
}

const fs::path& uploadFile() {
  static const fs::path path = [] {
    const fs::path p = directory() / "upload.bin";
    std::ofstream out(p, std::ios::binary);
    const Bytes& body = uploadBody();
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
    return p;
  }();
  return path;
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::shared_ptr<pneumatic::Session> makeSession() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  configuration.httpMaximumConnectionsPerHost = 6;
  return pneumatic::Session::make(configuration);
}

// Pumps the main queue until `done`; false on timeout.
bool pumpUntil(const bool& done) {
  return mainqueue::runUntil([&] { return done; }, kTimeout);
}

// ---- raw libcurl -------------------------------------------------------------

std::size_t countBytes(char*, std::size_t size, std::size_t count, void* counter) {
  *static_cast<std::size_t*>(counter) += size * count;
  return size * count;
}

std::size_t appendBytes(char* data, std::size_t size, std::size_t count, void* buffer) {
  auto& to = *static_cast<Bytes*>(buffer);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  to.insert(to.end(), bytes, bytes + size * count);
  return size * count;
}

std::size_t writeFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

std::size_t readFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fread(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// One easy handle, reused across requests (as a keep-alive client would).
struct RawEasy {
  CURL* curl = curl_easy_init();
  RawEasy() {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  }
  ~RawEasy() { curl_easy_cleanup(curl); }
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// ---- small GET, one after the other -------------------------------------------

void BM_SmallGet_Session(benchmark::State& state) {
  const auto session = makeSession();
  const std::string url = smallURL();
  CostMeter meter;
  bool failed = false;
  for (auto _ : state) {
    bool done = false;
    meter.start();
    session->request(url)->responseData(
        Queue::main(), [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
          failed = failed || r.value() == nullptr;
          done = true;
        });
    failed = !pumpUntil(done) || failed;
    meter.stop(state);
  }
  if (failed) state.SkipWithError("a request failed");
  meter.publish(state);
}

class CompletionDelegate final : public platform::URLSessionDelegate {
 public:
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask&,
                            std::optional<platform::Error> error) override {
    completions_.complete(error.has_value());
  }
  void waitFor(int count) { completions_.waitFor(count); }
  bool failed() { return completions_.failed(); }

 private:
  pexamo::bench::CompletionCounter completions_;
};

void BM_SmallGet_URLSession(benchmark::State& state) {
  auto delegate = std::make_shared<CompletionDelegate>();
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(smallURL());
  CostMeter meter;
  int done = 0;
  for (auto _ : state) {
    meter.start();
    session->dataTask(platform::URLRequest(url))->resume();
    delegate->waitFor(++done);
    meter.stop(state);
  }
  if (delegate->failed()) state.SkipWithError("a request failed");
  meter.publish(state);
  session->invalidateAndCancel();
}

void BM_SmallGet_Raw(benchmark::State& state) {
  RawEasy raw;
  std::size_t bytes = 0;
  const std::string url = smallURL();
  curl_easy_setopt(raw.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.curl, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(raw.curl, CURLOPT_WRITEDATA, &bytes);
  CostMeter meter;
  for (auto _ : state) {
    meter.start();
    if (curl_easy_perform(raw.curl) != CURLE_OK) state.SkipWithError("a request failed");
    meter.stop(state);
  }
  meter.publish(state);
}

// ---- 64 small GETs at once, 6 connections per host ------------------------------

// Time on the processor per request of the threads a burst runs on, by role:
// the URL session's transfer thread, the dispatch workers (delegate, root and
// serialization queues) and the benchmark's own thread (which issues the
// requests and runs the main queue). The busiest of them bounds the burst.
class ThreadMeter final {
 public:
  // Read outside the timed stretch: reading /proc costs time of its own. The
  // calling thread reads its own clock, closest to the stretch, so that the
  // reading of every other thread's file does not count as its work.
  void start() {
    before_ = pexamo::bench::ThreadTimes::now();
    callerBefore_ = ownCpuNs();
  }
  void stop() {
    callerUs_ += static_cast<double>(ownCpuNs() - callerBefore_) / 1000.0;
    for (const auto& [name, us] : pexamo::bench::ThreadTimes::now().since(before_))
      spent_[name] += us;
  }
  void publish(benchmark::State& state, double requests) const {
    const double n = std::max(1.0, static_cast<double>(state.iterations()) * requests);
    const auto of = [&](const char* name) {
      const auto found = spent_.find(name);
      return found == spent_.end() ? 0.0 : found->second / n;
    };
    state.counters["transfer_us"] = of("url-transfer");
    state.counters["workers_us"] = of("dispatch-worker");
    state.counters["caller_us"] = callerUs_ / n;
  }

 private:
  static std::int64_t ownCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  pexamo::bench::ThreadTimes before_;
  std::map<std::string, double> spent_;
  std::int64_t callerBefore_ = 0;
  double callerUs_ = 0;
};

// Runs a burst of kBurst requests once untimed (it opens the connections),
// then once per iteration. `issue(answer)` starts them; each calls answer(ok)
// on the main queue, which the calling thread pumps until all have.
template <class Issue>
void mainQueueBursts(benchmark::State& state, Issue issue) {
  CostMeter meter;
  ThreadMeter threads;
  bool failed = false;
  const auto burst = [&](bool timed) {
    int completed = 0;
    bool done = false;
    const std::function<void(bool)> answer = [&](bool ok) {
      failed = failed || !ok;
      done = ++completed == kBurst;
    };
    if (timed) threads.start();
    if (timed) meter.start();
    issue(answer);
    failed = !pumpUntil(done) || failed;
    if (timed) meter.stop(state);
    if (timed) threads.stop();
  };
  burst(false);
  for (auto _ : state) burst(true);
  if (failed) state.SkipWithError("a request failed");
  meter.publish(state, kBurst);
  threads.publish(state, kBurst);
}

void BM_Burst64_Session(benchmark::State& state) {
  const auto session = makeSession();
  const std::string url = smallURL();
  mainQueueBursts(state, [&](const std::function<void(bool)>& answer) {
    for (int i = 0; i < kBurst; ++i) {
      session->request(url)->responseData(
          Queue::main(), [&answer](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
            answer(r.value() != nullptr);
          });
    }
  });
}

// The same burst through the URL session alone (a delegate, as Session's),
// to tell the transfer layer's share of the cost from the request pipeline's.
void BM_Burst64_URLSession(benchmark::State& state) {
  auto delegate = std::make_shared<CompletionDelegate>();
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  configuration.httpMaximumConnectionsPerHost = 6;
  auto session = platform::URLSession::make(configuration, delegate);
  const auto url = *platform::URL::parse(smallURL());
  CostMeter meter;
  int done = 0;
  ThreadMeter threads;
  // The first burst opens the connections, untimed.
  const auto burst = [&](bool timed) {
    if (timed) threads.start();
    if (timed) meter.start();
    for (int i = 0; i < kBurst; ++i) session->dataTask(platform::URLRequest(url))->resume();
    done += kBurst;
    delegate->waitFor(done);
    if (timed) meter.stop(state);
    if (timed) threads.stop();
  };
  burst(false);
  for (auto _ : state) burst(true);
  if (delegate->failed()) state.SkipWithError("a request failed");
  meter.publish(state, kBurst);
  threads.publish(state, kBurst);
  session->invalidateAndCancel();
}

// The easy handles of a raw burst: one per request, each counting what it
// receives into `bytes`.
std::vector<RawEasy> burstHandles(const std::string& url, std::size_t* bytes) {
  std::vector<RawEasy> handles(kBurst);
  for (auto& h : handles) {
    curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, bytes);
  }
  return handles;
}

// What a user of the multi interface writes for a burst larger than the
// connection limit: as many transfers in the multi handle as there are
// connections, the next one added as soon as one ends, and the waits left to
// curl_multi_poll with libcurl's own timeout. Adding all 64 at once and
// letting the multi handle hold back the excess (CURLMOPT_MAX_HOST_CONNECTIONS)
// stalls: a held-back transfer is sometimes picked up only when the poll's
// own timeout runs out (seen: 1 s stalls in one burst of three, with no
// libcurl timeout pending).
void BM_Burst64_RawMulti(benchmark::State& state) {
  constexpr long kConnections = 6;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnections);
  const std::string url = smallURL();
  std::size_t bytes = 0;
  std::vector<RawEasy> handles = burstHandles(url, &bytes);
  CostMeter meter;
  bool failed = false;
  // The first burst opens the connections, untimed.
  const auto burst = [&](bool timed) {
    if (timed) meter.start();
    std::size_t next = 0;
    for (; next < handles.size() && next < static_cast<std::size_t>(kConnections); ++next) {
      curl_multi_add_handle(multi, handles[next].curl);
    }
    int running = 0;
    int finished = 0;
    while (finished < kBurst) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      bool added = false;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        failed = failed || message->data.result != CURLE_OK;
        curl_multi_remove_handle(multi, message->easy_handle);
        ++finished;
        if (next < handles.size()) {
          curl_multi_add_handle(multi, handles[next++].curl);
          added = true;
        }
      }
      // A transfer just added starts at the next perform, without a wait.
      if (finished < kBurst && !added) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (timed) meter.stop(state);
  };
  burst(false);
  for (auto _ : state) burst(true);
  if (failed) state.SkipWithError("a request failed");
  meter.publish(state, kBurst);
  handles.clear();
  curl_multi_cleanup(multi);
}

// The least any client pays that runs its transfers on a thread of its own,
// as the URL session does: the loop of BM_Burst64_RawMulti on a separate
// thread, each request handed to it by the calling thread (waking it from
// curl_multi_poll only when it is parked there) and each completion handed
// back through the main queue, with nothing else done. Its throughput beside
// the raw loop's is what the hand-offs between threads alone cost on this
// machine.
class HandOffLoop final {
 public:
  explicit HandOffLoop(long connections) : connections_(connections) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    thread_ = std::thread([this] { run(); });
  }
  ~HandOffLoop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  void post(CURL* handle, std::function<void(bool)> done) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({handle, std::move(done)});
      wake = parked_ && !wakeSent_;
      if (wake) wakeSent_ = true;
    }
    if (wake) curl_multi_wakeup(multi_);
  }

 private:
  struct Job {
    CURL* handle;
    std::function<void(bool)> done;
  };
  void run() {
    pthread_setname_np(pthread_self(), "url-transfer");
    std::vector<Job> taken;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        taken.swap(incoming_);
      }
      for (auto& job : taken) waiting_.push_back(std::move(job));
      taken.clear();
      startWaiting();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      bool started = false;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const bool ok = message->data.result == CURLE_OK;
        CURL* handle = message->easy_handle;
        curl_multi_remove_handle(multi_, handle);
        const auto found = std::find_if(active_.begin(), active_.end(),
                                        [handle](const Job& j) { return j.handle == handle; });
        Queue::main()->async([done = std::move(found->done), ok] { done(ok); });
        active_.erase(found);
        started = startWaiting() || started;
      }
      // A transfer just added starts at the next perform, without a wait.
      if (started) continue;
      {
        std::lock_guard lock(mutex_);
        if (!incoming_.empty() || stopping_) continue;
        parked_ = true;
        wakeSent_ = false;
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      std::lock_guard lock(mutex_);
      parked_ = false;
    }
  }
  bool startWaiting() {
    bool started = false;
    while (!waiting_.empty() && static_cast<long>(active_.size()) < connections_) {
      active_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      curl_multi_add_handle(multi_, active_.back().handle);
      started = true;
    }
    return started;
  }

  const long connections_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Job> incoming_;
  bool parked_ = false;
  bool wakeSent_ = false;
  bool stopping_ = false;
  std::deque<Job> waiting_;  // transfer thread only
  std::vector<Job> active_;  // transfer thread only
};

void BM_Burst64_RawMultiHandOff(benchmark::State& state) {
  HandOffLoop loop(6);
  const std::string url = smallURL();
  std::size_t bytes = 0;
  std::vector<RawEasy> handles = burstHandles(url, &bytes);
  mainQueueBursts(state, [&](const std::function<void(bool)>& answer) {
    for (auto& h : handles) loop.post(h.curl, [&answer](bool ok) { answer(ok); });
  });
}

// ---- 50 MB uploads ------------------------------------------------------------

// Runs `request` (which must call `done` on the main queue) once untimed and
// then once per iteration; `prepare` runs untimed before each.
template <class Prepare, class Start>
void sessionTransfers(benchmark::State& state, const char* failure, Prepare prepare, Start start) {
  CostMeter meter;
  bool failed = false;
  const auto once = [&](bool timed) {
    auto input = prepare();
    bool done = false;
    bool ok = false;
    if (timed) meter.start();
    start(std::move(input), [&](bool success) {
      ok = success;
      done = true;
    });
    failed = !pumpUntil(done) || !ok || failed;
    if (timed) meter.stop(state);
  };
  once(false);
  for (auto _ : state) once(true);
  if (failed) state.SkipWithError(failure);
  meter.publish(state);
}

void BM_Upload50MBMemory_Session(benchmark::State& state) {
  const auto session = makeSession();
  sessionTransfers(
      state, "an upload failed", [] { return uploadBody(); },
      [&](Bytes body, const std::function<void(bool)>& done) {
        session->uploadData(std::move(body), sinkURL(), pneumatic::HTTPMethod::post)
            ->responseData(
                Queue::main(), [done](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                  done(r.value() != nullptr && r.response && r.response->statusCode() == 200);
                });
      });
}

void BM_Upload50MBMemory_Raw(benchmark::State& state) {
  RawEasy raw;
  std::size_t bytes = 0;
  const std::string url = sinkURL();
  curl_easy_setopt(raw.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.curl, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(raw.curl, CURLOPT_WRITEDATA, &bytes);
  CostMeter meter;
  bool failed = false;
  const auto once = [&](bool timed) {
    Bytes body = uploadBody();  // the caller's own buffer, as the session's side gets
    if (timed) meter.start();
    curl_easy_setopt(raw.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(raw.curl, CURLOPT_POSTFIELDS, body.data());
    failed = curl_easy_perform(raw.curl) != CURLE_OK || raw.status() != 200 || failed;
    if (timed) meter.stop(state);
  };
  once(false);
  for (auto _ : state) once(true);
  if (failed) state.SkipWithError("an upload failed");
  meter.publish(state);
}

void BM_Upload50MBFile_Session(benchmark::State& state) {
  const auto session = makeSession();
  const auto file = platform::URL::fileURL(uploadFile());
  sessionTransfers(
      state, "an upload failed", [] { return 0; },
      [&](int, const std::function<void(bool)>& done) {
        session->uploadFile(file, sinkURL(), pneumatic::HTTPMethod::post)
            ->responseData(
                Queue::main(), [done](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                  done(r.value() != nullptr && r.response && r.response->statusCode() == 200);
                });
      });
}

void BM_Upload50MBFile_Raw(benchmark::State& state) {
  RawEasy raw;
  std::size_t bytes = 0;
  const std::string url = sinkURL();
  const fs::path path = uploadFile();
  curl_easy_setopt(raw.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.curl, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(raw.curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(raw.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(raw.curl, CURLOPT_READFUNCTION, readFile);
  CostMeter meter;
  bool failed = false;
  const auto once = [&](bool timed) {
    if (timed) meter.start();
    std::FILE* in = std::fopen(path.c_str(), "rb");
    curl_easy_setopt(raw.curl, CURLOPT_READDATA, in);
    curl_easy_setopt(raw.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sizeOf(path)));
    failed =
        in == nullptr || curl_easy_perform(raw.curl) != CURLE_OK || raw.status() != 200 || failed;
    if (in != nullptr) std::fclose(in);
    if (timed) meter.stop(state);
  };
  once(false);
  for (auto _ : state) once(true);
  if (failed) state.SkipWithError("an upload failed");
  meter.publish(state);
}

// ---- 100 MB download into a file ----------------------------------------------

void BM_Download100MBFile_Session(benchmark::State& state) {
  const auto session = makeSession();
  const fs::path target = directory() / "session.bin";
  const auto destination = [target](const platform::URL&, const platform::HTTPURLResponse&) {
    return pneumatic::DownloadDestinationResult{
        platform::URL::fileURL(target), pneumatic::DownloadRequestOptions::removeExistingFile};
  };
  sessionTransfers(
      state, "a download failed", [] { return 0; },
      [&](int, const std::function<void(bool)>& done) {
        session
            ->download(largeURL(), pneumatic::HTTPMethod::get, std::nullopt,
                       std::make_shared<const pneumatic::URLEncoding>(), std::nullopt, nullptr,
                       nullptr, destination)
            ->response(
                Queue::main(),
                [done, target](const pneumatic::DownloadResponse<std::optional<platform::URL>>& r) {
                  done(!r.result.isFailure() && sizeOf(target) == kLargeSize);
                });
      });
}

void BM_Download100MBFile_Raw(benchmark::State& state) {
  RawEasy raw;
  const std::string url = largeURL();
  const fs::path target = directory() / "raw.bin";
  curl_easy_setopt(raw.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.curl, CURLOPT_WRITEFUNCTION, writeFile);
  CostMeter meter;
  bool failed = false;
  const auto once = [&](bool timed) {
    if (timed) meter.start();
    std::FILE* out = std::fopen(target.c_str(), "wb");
    curl_easy_setopt(raw.curl, CURLOPT_WRITEDATA, out);
    failed = out == nullptr || curl_easy_perform(raw.curl) != CURLE_OK || failed;
    if (out != nullptr) std::fclose(out);
    if (timed) meter.stop(state);
    failed = failed || sizeOf(target) != kLargeSize;
  };
  once(false);
  for (auto _ : state) once(true);
  if (failed) state.SkipWithError("a download failed");
  meter.publish(state);
}

// ---- 100 MB data request into memory --------------------------------------------

void BM_Data100MB_Session(benchmark::State& state) {
  const auto session = makeSession();
  sessionTransfers(
      state, "a data request failed", [] { return 0; },
      [&](int, const std::function<void(bool)>& done) {
        session->request(largeURL())
            ->responseData(Queue::main(),
                           [done](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                             done(r.value() != nullptr && r.value()->size() == kLargeSize);
                           });
      });
}

void BM_Data100MB_Raw(benchmark::State& state) {
  RawEasy raw;
  const std::string url = largeURL();
  curl_easy_setopt(raw.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.curl, CURLOPT_WRITEFUNCTION, appendBytes);
  CostMeter meter;
  bool failed = false;
  const auto once = [&](bool timed) {
    Bytes body;
    if (timed) meter.start();
    curl_easy_setopt(raw.curl, CURLOPT_WRITEDATA, &body);
    failed = curl_easy_perform(raw.curl) != CURLE_OK || failed;
    if (timed) meter.stop(state);
    failed = failed || body.size() != kLargeSize;
  };
  once(false);
  for (auto _ : state) once(true);
  if (failed) state.SkipWithError("a data request failed");
  meter.publish(state);
}

// ---- deflate on 10 MB -----------------------------------------------------------

// Text that compresses like a JSON request body: repeated keys, varying values.
const Bytes& jsonLikeBody() {
  static const Bytes body = [] {
    Bytes b;
    b.reserve(kDeflateSize);
    std::uint64_t s = 88172645463325252ull;
    while (b.size() < kDeflateSize) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const std::string record = "{\"id\":" + std::to_string(s % 100000) + ",\"name\":\"user-" +
                                 std::to_string(s % 977) +
                                 "\",\"active\":" + ((s & 1) ? "true" : "false") + "},";
      b.insert(b.end(), record.begin(), record.end());
    }
    b.resize(kDeflateSize);
    return b;
  }();
  return body;
}

void BM_Deflate10MB_Compressor(benchmark::State& state) {
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/upload"));
  request.httpMethod = "POST";
  request.httpBody = jsonLikeBody();
  const pneumatic::DeflateRequestCompressor compressor;
  CostMeter meter;
  for (auto _ : state) {
    meter.start();
    auto adapted = compressor.compressedRequest(request);
    benchmark::DoNotOptimize(adapted);
    meter.stop(state);
  }
  meter.publish(state);
}

void BM_Deflate10MB_Compress2(benchmark::State& state) {
  const Bytes& in = jsonLikeBody();
  CostMeter meter;
  for (auto _ : state) {
    meter.start();
    uLongf length = compressBound(static_cast<uLong>(in.size()));
    Bytes out(length);
    compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
    out.resize(length);
    benchmark::DoNotOptimize(out);
    meter.stop(state);
  }
  meter.publish(state);
}

#define SMALL(f) BENCHMARK(f)->MinTime(0.3)->UseManualTime()->Unit(benchmark::kMicrosecond)
#define LARGE(f) BENCHMARK(f)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
SMALL(BM_SmallGet_Session);
SMALL(BM_SmallGet_URLSession);
SMALL(BM_SmallGet_Raw);
#define BURST(f) BENCHMARK(f)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond)
BURST(BM_Burst64_Session);
BURST(BM_Burst64_URLSession);
BURST(BM_Burst64_RawMulti);
BURST(BM_Burst64_RawMultiHandOff);
LARGE(BM_Upload50MBMemory_Session);
LARGE(BM_Upload50MBMemory_Raw);
LARGE(BM_Upload50MBFile_Session);
LARGE(BM_Upload50MBFile_Raw);
LARGE(BM_Download100MBFile_Session);
LARGE(BM_Download100MBFile_Raw);
LARGE(BM_Data100MB_Session);
LARGE(BM_Data100MB_Raw);
LARGE(BM_Deflate10MB_Compressor);
LARGE(BM_Deflate10MB_Compress2);

// ---- summary --------------------------------------------------------------------

using pexamo::bench::RoundReporter;
using pexamo::bench::Spread;

void printSpread(const char* what, const Spread& s, const char* aim) {
  if (s.rounds == 0) {
    std::printf("  %-62s (not measured)\n", what);
    return;
  }
  std::printf("  %-62s %7.2f  [%.2f .. %.2f, %d rounds]  %s\n", what, s.median, s.low, s.high,
              s.rounds, aim);
}

Spread inverse(Spread s) {
  const double low = s.high > 0 ? 1 / s.high : 0;
  const double high = s.low > 0 ? 1 / s.low : 0;
  s.median = s.median > 0 ? 1 / s.median : 0;
  s.low = low;
  s.high = high;
  return s;
}

void summary(const RoundReporter& r, bool loaded) {
  std::printf("\nCost against raw libcurl, %s (median of per-round figures [lowest .. highest]):\n",
              loaded ? "with four busy processes loading the machine" : "machine not loaded by us");
  const char* session = "BM_SmallGet_Session";
  const char* layer = "BM_SmallGet_URLSession";
  const char* raw = "BM_SmallGet_Raw";
  std::printf(" small GET (100 B, keep-alive), per request:\n");
  printSpread("context switches, raw libcurl", r.value(raw, "csw"), "");
  printSpread("context switches, URL session", r.value(layer, "csw"), "");
  printSpread("context switches, Session", r.value(session, "csw"), "(aim: <= 6)");
  printSpread("CPU over all threads, raw libcurl (us)", r.value(raw, "cpu_us"), "");
  printSpread("CPU over all threads, URL session / raw", r.ratio(layer, raw, "cpu_us"), "");
  printSpread("CPU over all threads, Session / raw", r.ratio(session, raw, "cpu_us"),
              "(aim: <= 2)");
  printSpread("wall time, raw libcurl (us)", r.value(raw, RoundReporter::kTime), "");
  printSpread("wall time, URL session / raw", r.ratio(layer, raw), "");
  printSpread("wall time, Session / raw", r.ratio(session, raw),
              loaded ? "(aim: <= 1.5)" : "(aim: <= 1.25)");
  std::printf(" 64 concurrent small GETs, 6 connections per host:\n");
  printSpread("throughput, Session / raw multi handle",
              inverse(r.ratio("BM_Burst64_Session", "BM_Burst64_RawMulti")), "(aim: >= 0.8)");
  printSpread("throughput, URL session / raw multi handle",
              inverse(r.ratio("BM_Burst64_URLSession", "BM_Burst64_RawMulti")), "");
  printSpread("throughput, raw multi handle on its own thread / raw",
              inverse(r.ratio("BM_Burst64_RawMultiHandOff", "BM_Burst64_RawMulti")),
              "(hand-offs alone)");
  printSpread("CPU per request, Session / raw multi handle",
              r.ratio("BM_Burst64_Session", "BM_Burst64_RawMulti", "cpu_us"), "");
  printSpread("CPU per request, URL session / raw multi handle",
              r.ratio("BM_Burst64_URLSession", "BM_Burst64_RawMulti", "cpu_us"), "");
  printSpread("CPU per request, raw multi handle (us)", r.value("BM_Burst64_RawMulti", "cpu_us"),
              "");
  for (const auto& [label, bench] : {std::pair{"Session", "BM_Burst64_Session"},
                                     std::pair{"URL session", "BM_Burst64_URLSession"}}) {
    for (const auto& [role, counter] :
         {std::pair{"transfer thread", "transfer_us"}, std::pair{"dispatch workers", "workers_us"},
          std::pair{"calling thread", "caller_us"}}) {
      const std::string what = std::string("CPU per request, ") + label + ", " + role + " (us)";
      printSpread(what.c_str(), r.value(bench, counter), "");
    }
  }
  printSpread("context switches per request, Session", r.value("BM_Burst64_Session", "csw"), "");
  printSpread("context switches per request, URL session", r.value("BM_Burst64_URLSession", "csw"),
              "");
  printSpread("CPU per request, raw multi handle on its own thread, transfer thread (us)",
              r.value("BM_Burst64_RawMultiHandOff", "transfer_us"), "");
  printSpread("context switches per request, raw multi handle on its own thread",
              r.value("BM_Burst64_RawMultiHandOff", "csw"), "");
  printSpread("context switches per request, raw multi handle",
              r.value("BM_Burst64_RawMulti", "csw"), "");
  std::printf(" 50 MB upload from memory:\n");
  printSpread("throughput, Session / raw",
              inverse(r.ratio("BM_Upload50MBMemory_Session", "BM_Upload50MBMemory_Raw")),
              "(aim: >= 0.9)");
  printSpread("CPU, Session / raw",
              r.ratio("BM_Upload50MBMemory_Session", "BM_Upload50MBMemory_Raw", "cpu_us"),
              "(aim: <= 2)");
  std::printf(" 50 MB upload from a file:\n");
  printSpread("throughput, Session / raw",
              inverse(r.ratio("BM_Upload50MBFile_Session", "BM_Upload50MBFile_Raw")),
              "(aim: >= 0.9)");
  printSpread("CPU, Session / raw",
              r.ratio("BM_Upload50MBFile_Session", "BM_Upload50MBFile_Raw", "cpu_us"), "");
  std::printf(" 100 MB download to a file:\n");
  printSpread("throughput, Session / raw",
              inverse(r.ratio("BM_Download100MBFile_Session", "BM_Download100MBFile_Raw")),
              "(aim: >= 0.97)");
  printSpread("CPU, Session / raw",
              r.ratio("BM_Download100MBFile_Session", "BM_Download100MBFile_Raw", "cpu_us"), "");
  std::printf(" 100 MB data request into memory:\n");
  printSpread("time, Session / raw into a buffer",
              r.ratio("BM_Data100MB_Session", "BM_Data100MB_Raw"), "(aim: <= 1.2)");
  printSpread("CPU, Session / raw", r.ratio("BM_Data100MB_Session", "BM_Data100MB_Raw", "cpu_us"),
              "");
  std::printf(" deflate request compressor on 10 MB:\n");
  printSpread("time, compressor / compress2",
              r.ratio("BM_Deflate10MB_Compressor", "BM_Deflate10MB_Compress2"), "(aim: <= 1.05)");
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag, taken out before Google Benchmark sees the arguments.
  bool loaded = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--load") {
      loaded = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  // Every repetition is reported on its own: a ratio is taken round by round,
  // and the rounds are interleaved even when the repetitions are given.
  std::vector<std::string> extra = {"--benchmark_display_aggregates_only=false",
                                    "--benchmark_enable_random_interleaving=true"};
  for (auto& e : extra) rest.push_back(e.data());
  restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  pexamo::bench::DefaultFlags flags(restCount, rest.data());
  benchmark::Initialize(flags.argc(), flags.argv());
  nginx();
  uploadFile();
  jsonLikeBody();
  std::optional<pexamo::test::CpuLoad> load;
  if (loaded) load.emplace(4);
  RoundReporter reporter([loaded](const RoundReporter& r) { summary(r, loaded); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  load.reset();
  benchmark::Shutdown();
  return 0;
}

#undef BURST
#undef LARGE
#undef SMALL
