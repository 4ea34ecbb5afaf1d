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
// rounds with the lowest and highest round beside them. Wall time is the
// calling thread's time per capture. CPU is getrusage(RUSAGE_SELF) over all
// threads, and context switches (voluntary + involuntary) of the process, per
// capture, each round measured until the SDK's queues have written and
// synced every envelope (client flush). The DSN names a closed loopback port:
// every send attempt is refused at once, so the figures hold the storing
// and not the network.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "telemetry/Sources/Rurere/client/client.h"
#include "telemetry/Sources/Rurere/core/event.h"
#include "telemetry/Sources/Rurere/core/log.h"
#include "telemetry/Sources/Rurere/core/options.h"
#include "telemetry/Sources/Rurere/scope/scope.h"
#include "telemetry/Sources/Rurere/threads/thread_inspector.h"
#include "telemetry/Sources/Rurere/transport/serialization.h"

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

struct Round {
  double wallPerOp = 0;    // seconds, calling thread
  double cpuPerOp = 0;     // seconds, all threads
  double switchesPerOp = 0;
};

// Runs `op` n times, then `settle` (unmeasured for wall, measured for CPU).
Round measure(int n, const std::function<void()>& op, const std::function<void()>& settle) {
  const Usage before = usageNow();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) op();
  const auto end = Clock::now();
  if (settle) settle();
  const Usage after = usageNow();
  return {std::chrono::duration<double>(end - start).count() / n,
          (after.cpuSeconds - before.cpuSeconds) / n,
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
  std::vector<double> wall, cpu, sw;
  for (const auto& r : rounds) {
    wall.push_back(r.wallPerOp * 1e6);
    cpu.push_back(r.cpuPerOp * 1e6);
    sw.push_back(r.switchesPerOp);
  }
  const auto w = statsOf(wall), c = statsOf(cpu), s = statsOf(sw);
  std::printf("  %-34s wall %8.1f us [%.1f..%.1f]  cpu(all threads) %8.1f us [%.1f..%.1f]  "
              "ctx switches %6.2f [%.2f..%.2f]\n",
              name, w.median, w.low, w.high, c.median, c.low, c.high, s.median, s.low, s.high);
}

void printRatio(const char* what, const std::vector<Round>& sdk, const std::vector<Round>& raw) {
  std::vector<double> wall, cpu;
  for (std::size_t i = 0; i < sdk.size() && i < raw.size(); ++i) {
    wall.push_back(sdk[i].wallPerOp / raw[i].wallPerOp);
    cpu.push_back(sdk[i].cpuPerOp / raw[i].cpuPerOp);
  }
  const auto w = statsOf(wall), c = statsOf(cpu);
  std::printf("  ratio %-28s wall %6.2fx [%.2f..%.2f]  cpu %6.2fx [%.2f..%.2f]  (per round pair)\n",
              what, w.median, w.low, w.high, c.median, c.low, c.high);
}

// A loopback port nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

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
                  std::to_string(closedPort()) + "/1");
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
  {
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
  {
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
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
