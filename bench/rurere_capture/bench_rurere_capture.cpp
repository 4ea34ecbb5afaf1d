// What a capture costs the app, against the raw library doing the same
// visible work: nlohmann-json dumping the same event and a plain write of it
// to a file (no sync).
//
//   message  captureMessage (with the default stack of the calling thread and
//            every thread's name) against the dump and write of the event the
//            SDK built.
//   stacks   capture of an event carrying the stacks of 20 threads parked in
//            pthread_cond_wait (the thread inspector stops and walks them)
//            against the dump and write of that event.
//
// Rounds of each side alternate (A B A B ...); the figures are medians over
// rounds with the lowest and highest round beside them. Per capture:
//   wall     the calling thread's time;
//   caller   the calling thread's CPU time (its own clock): what the capture
//            call itself costs the thread that makes it;
//   cpu      getrusage(RUSAGE_SELF) over all threads of the process, each
//            round measured until the SDK's queues have stored, synced and
//            sent every envelope (client flush): the call plus all the
//            background work it causes;
//   ctx      context switches (voluntary + involuntary) of the process.
// The DSN names a loopback stand-in of the ingestion service run in a child
// process (its CPU is not the process's): it reads each request and answers
// 200, so every envelope is sent once and deleted, as with a healthy service.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/environment.h"
#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere/transport/serialization.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Usage {
  double cpuSeconds = 0;
  long switches = 0;
};

Usage usageNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

double threadCPUNow() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Round {
  double wallPerOp = 0;    // seconds, calling thread
  double callerPerOp = 0;  // seconds, calling thread's CPU
  double cpuPerOp = 0;     // seconds, all threads
  double switchesPerOp = 0;
};

// Runs `op` n times, then `settle` (unmeasured for wall and the caller's
// CPU, measured for the process's CPU).
Round measure(int n, const std::function<void()>& op, const std::function<void()>& settle) {
  const Usage before = usageNow();
  const double callerBefore = threadCPUNow();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) op();
  const auto end = Clock::now();
  const double callerAfter = threadCPUNow();
  if (settle) settle();
  const Usage after = usageNow();
  return {std::chrono::duration<double>(end - start).count() / n,
          (callerAfter - callerBefore) / n, (after.cpuSeconds - before.cpuSeconds) / n,
          static_cast<double>(after.switches - before.switches) / n};
}

struct Stats {
  double median = 0, low = 0, high = 0;
};

Stats statsOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void printSide(const char* name, const std::vector<Round>& rounds) {
  std::vector<double> wall, caller, cpu, sw;
  for (const auto& r : rounds) {
    wall.push_back(r.wallPerOp * 1e6);
    caller.push_back(r.callerPerOp * 1e6);
    cpu.push_back(r.cpuPerOp * 1e6);
    sw.push_back(r.switchesPerOp);
  }
  const auto w = statsOf(wall), t = statsOf(caller), c = statsOf(cpu), s = statsOf(sw);
  std::printf("  %s\n    wall %.1f us [%.1f..%.1f]  caller cpu %.1f us [%.1f..%.1f]  "
              "cpu(all threads) %.1f us [%.1f..%.1f]  ctx %.2f [%.2f..%.2f]\n",
              name, w.median, w.low, w.high, t.median, t.low, t.high, c.median, c.low, c.high,
              s.median, s.low, s.high);
}

void printRatio(const char* what, const std::vector<Round>& sdk, const std::vector<Round>& raw) {
  std::vector<double> wall, caller, cpu;
  for (std::size_t i = 0; i < sdk.size() && i < raw.size(); ++i) {
    wall.push_back(sdk[i].wallPerOp / raw[i].wallPerOp);
    caller.push_back(sdk[i].callerPerOp / raw[i].callerPerOp);
    cpu.push_back(sdk[i].cpuPerOp / raw[i].cpuPerOp);
  }
  const auto w = statsOf(wall), t = statsOf(caller), c = statsOf(cpu);
  std::printf("  ratio %s (per round pair): wall %.2fx [%.2f..%.2f]  caller cpu %.2fx [%.2f..%.2f]  "
              "cpu(all threads) %.2fx [%.2f..%.2f]\n",
              what, w.median, w.low, w.high, t.median, t.low, t.high, c.median, c.low, c.high);
}

// Reads one HTTP request (headers, then a body of Content-Length bytes or in
// chunks) from the connection; false at its end.
bool readRequest(int connection, std::string& buffer) {
  const auto fill = [&]() {
    char chunk[65536];
    const ssize_t got = ::read(connection, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string headers = buffer.substr(0, headerEnd);
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = headerEnd + 4;
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer.find("\r\n", at)) == std::string::npos) {
        if (!fill()) return false;
      }
      const std::size_t size = std::stoul(buffer.substr(at, lineEnd - at), nullptr, 16);
      while (buffer.size() < lineEnd + 2 + size + 2) {
        if (!fill()) return false;
      }
      at = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    std::size_t length = 0;
    if (const auto found = headers.find("content-length:"); found != std::string::npos) {
      length = std::stoul(headers.substr(found + 15));
    }
    while (buffer.size() < at + length) {
      if (!fill()) return false;
    }
    at += length;
  }
  buffer.erase(0, at);
  return true;
}

// A stand-in of the ingestion service in a child process, forked before the
// process has other threads: it answers every request on 127.0.0.1 with 200
// and a small JSON body. Its work is not counted in the process's CPU.
class StandIn final {
 public:
  StandIn() {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) {
      ::close(ready[0]);
      serve(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(ready[0]);
  }
  ~StandIn() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  [[noreturn]] static void serve(int ready) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
      ::_exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    if (::write(ready, &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(ready);
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::thread([connection] {
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        std::string buffer;
        while (readRequest(connection, buffer)) {
          if (::write(connection, answer.data(), answer.size()) < 0) break;
        }
        ::close(connection);
      }).detach();
    }
  }

  pid_t child_ = -1;
  int port_ = 0;
};

void rawWrite(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

nlohmann::json jsonOf(const rurere::RurereEvent& event) {
  return platform::Value(event.serialize()).toJSON();
}

// Threads parked in pthread_cond_wait until released.
class ParkedThreads final {
 public:
  explicit ParkedThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        ++parked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return parked_ == count; });
  }
  ~ParkedThreads() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const int perRound = argc > 2 ? std::max(10, std::atoi(argv[2])) : 100;
  // A third argument, "message" or "stacks", runs only that part (for a
  // profiler's view of one of them).
  const std::string only = argc > 3 ? argv[3] : "";
  // Before any thread starts: the stand-in is a forked child.
  const StandIn standIn;
  rurere::RurereLog::configure(false, rurere::RurereEventLevel::error);

  char pattern[] = "/tmp/bench-rurere-capture.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const fs::path dir(made);

  const platform::system::EnvironmentLookup none = [](std::string_view) {
    return std::optional<std::string>();
  };
  auto options = std::make_shared<rurere::RurereOptions>(none);
  options->setDsn("http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                  std::to_string(standIn.port()) + "/1");
  options->cacheDirectoryPath = (dir / "cache").string();
  options->releaseName = "bench@1";
  std::shared_ptr<rurere::RurereEvent> lastEvent;
  options->beforeSend = [&](std::shared_ptr<rurere::RurereEvent> event) {
    lastEvent = event;
    return event;
  };
  const auto client = rurere::RurereClient::initWithOptions(options);
  if (!client) return 1;
  const auto scope = std::make_shared<rurere::RurereScope>();
  const auto settle = [&] { client->flush(30.0); };

  std::printf("bench_rurere_capture: %d interleaved rounds of %d operations, %u CPUs\n", rounds,
              perRound, std::thread::hardware_concurrency());

  // 1. captureMessage.
  if (only.empty() || only == "message") {
    client->captureMessage("benchmark message", scope);
    settle();
    const std::string rawText = jsonOf(*lastEvent).dump();
    const nlohmann::json rawEvent = jsonOf(*lastEvent);
    std::printf("\nmessage (event of %zu bytes as JSON, %zu threads in it)\n", rawText.size(),
                lastEvent->threads ? lastEvent->threads->size() : 0);
    std::vector<Round> sdk, raw;
    for (int r = 0; r < rounds; ++r) {
      sdk.push_back(measure(perRound, [&] { client->captureMessage("benchmark message", scope); },
                            settle));
      int n = 0;
      raw.push_back(measure(perRound,
                            [&] {
                              rawWrite(dir / ("raw-" + std::to_string(n++ % 30) + ".json"),
                                       rawEvent.dump());
                            },
                            nullptr));
    }
    printSide("captureMessage", sdk);
    printSide("nlohmann dump + file write", raw);
    printRatio("captureMessage / raw", sdk, raw);
  }

  // 2. An event with 20 threads' stacks.
  if (only.empty() || only == "stacks") {
    const ParkedThreads parked(20);
    rurere::RurereThreadInspector inspector(*options);
    const auto capture = [&] {
      auto event = std::make_shared<rurere::RurereEvent>(rurere::RurereEventLevel::error);
      event->threads = inspector.getCurrentThreadsWithStackTrace();
      client->captureEvent(event, scope, {});
    };
    capture();
    settle();
    const nlohmann::json rawEvent = jsonOf(*lastEvent);
    std::size_t withFrames = 0;
    for (const auto& thread : lastEvent->threads.value_or(std::vector<std::shared_ptr<rurere::RurereThread>>{})) {
      if (thread->stacktrace && !thread->stacktrace->frames.empty()) ++withFrames;
    }
    std::printf("\nstacks (event of %zu bytes as JSON, %zu threads, %zu with frames)\n",
                rawEvent.dump().size(), lastEvent->threads ? lastEvent->threads->size() : 0,
                withFrames);
    std::vector<Round> sdk, raw;
    for (int r = 0; r < rounds; ++r) {
      sdk.push_back(measure(perRound / 4 + 1, capture, settle));
      int n = 0;
      raw.push_back(measure(perRound / 4 + 1,
                            [&] {
                              rawWrite(dir / ("raw-" + std::to_string(n++ % 30) + ".json"),
                                       rawEvent.dump());
                            },
                            nullptr));
    }
    printSide("capture with 20 threads' stacks", sdk);
    printSide("nlohmann dump + file write", raw);
    printRatio("stacks capture / raw", sdk, raw);
  }

  client->close(10.0);
  // Every envelope went to the stand-in and left the store.
  std::size_t left = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir / "cache", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().parent_path().filename() == "envelopes") ++left;
  }
  std::printf("\nenvelopes left unsent in the store: %zu\n", left);
  fs::remove_all(dir, ec);
  return 0;
}
