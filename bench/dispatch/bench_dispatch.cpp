// Hops through dispatch queues against the raw mechanisms underneath: a
// Boost.Asio post onto an io_context thread and a condition-variable handoff
// to a dedicated thread. Prints the ratios at the end, as the median of
// interleaved rounds with their spread.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cost_meter.h"
#include "bench/common/default_flags.h"
#include "bench/common/round_reporter.h"
#include "bench/dispatch/allocation_count.h"
#include "platform/dispatch/dispatch.h"

namespace {

namespace dispatch = platform::dispatch;

// Allocations per message over the timed stretches of a burst benchmark.
class AllocationMeter final {
 public:
  void start() { startCount_ = pexamo::bench::allocationCount(); }
  void stop() { total_ += pexamo::bench::allocationCount() - startCount_; }
  void publish(benchmark::State& state, double messages) const {
    state.counters["allocs"] =
        static_cast<double>(total_) / (static_cast<double>(state.iterations()) * messages);
  }

 private:
  long startCount_ = 0;
  long total_ = 0;
};

constexpr int kPingPongHops = 100;

// A one-shot-at-a-time flag, the plain way to wait for another thread.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_one();
  }
  void waitAndReset() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
    set_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// One io_context with its own thread, the raw counterpart of a serial queue.
class AsioThread {
 public:
  AsioThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~AsioThread() {
    guard_.reset();
    thread_.join();
  }
  template <class F>
  void post(F&& f) {
    boost::asio::post(context_, std::forward<F>(f));
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A dedicated thread that runs one handed-over task at a time.
class HandoffThread {
 public:
  HandoffThread() : thread_([this] { run(); }) {}
  ~HandoffThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_one();
    }
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::vector<std::function<void()>> batch;
      batch.swap(tasks_);
      lock.unlock();
      for (auto& task : batch) task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- one hop: post, run on another thread, wait for completion ------------

void BM_Hop_SerialQueue(benchmark::State& state) {
  const auto queue = dispatch::Queue::makeSerial("bench.hop");
  const dispatch::Semaphore done;
  for (auto _ : state) {
    queue->async([&done] { done.signal(); });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hop_SerialQueue)->UseRealTime();

void BM_Hop_SerialQueueSync(benchmark::State& state) {
  const auto queue = dispatch::Queue::makeSerial("bench.sync");
  int value = 0;
  for (auto _ : state) {
    queue->sync([&value] { ++value; });
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hop_SerialQueueSync)->UseRealTime();

void BM_Hop_AsioPost(benchmark::State& state) {
  AsioThread thread;
  Flag done;
  for (auto _ : state) {
    thread.post([&done] { done.set(); });
    done.waitAndReset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hop_AsioPost)->UseRealTime();

void BM_Hop_ConditionVariable(benchmark::State& state) {
  HandoffThread thread;
  Flag done;
  for (auto _ : state) {
    thread.post([&done] { done.set(); });
    done.waitAndReset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hop_ConditionVariable)->UseRealTime();

// ---- ping-pong: work bounces between two serial contexts -------------------

void BM_PingPong_SerialQueues(benchmark::State& state) {
  const auto ping = dispatch::Queue::makeSerial("bench.ping");
  const auto pong = dispatch::Queue::makeSerial("bench.pong");
  const dispatch::Semaphore done;
  std::function<void(int)> hop = [&](int left) {
    if (left == 0) {
      done.signal();
      return;
    }
    (left % 2 == 0 ? ping : pong)->async([&hop, left] { hop(left - 1); });
  };
  for (auto _ : state) {
    hop(kPingPongHops);
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongHops);
}
BENCHMARK(BM_PingPong_SerialQueues)->UseRealTime();

void BM_PingPong_Asio(benchmark::State& state) {
  AsioThread ping;
  AsioThread pong;
  Flag done;
  std::function<void(int)> hop = [&](int left) {
    if (left == 0) {
      done.set();
      return;
    }
    auto next = [&hop, left] { hop(left - 1); };
    if (left % 2 == 0) {
      ping.post(next);
    } else {
      pong.post(next);
    }
  };
  for (auto _ : state) {
    hop(kPingPongHops);
    done.waitAndReset();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongHops);
}
BENCHMARK(BM_PingPong_Asio)->UseRealTime();

void BM_PingPong_ConditionVariable(benchmark::State& state) {
  HandoffThread ping;
  HandoffThread pong;
  Flag done;
  std::function<void(int)> hop = [&](int left) {
    if (left == 0) {
      done.set();
      return;
    }
    (left % 2 == 0 ? ping : pong).post([&hop, left] { hop(left - 1); });
  };
  for (auto _ : state) {
    hop(kPingPongHops);
    done.waitAndReset();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongHops);
}
BENCHMARK(BM_PingPong_ConditionVariable)->UseRealTime();

// ---- a burst through a pipeline of serial stages -----------------------------
//
// What a burst of requests does to the queues: many messages at once, each
// handed from the calling thread to a serial stage, from there to a stage
// whose queue targets a serial root queue (as a session's queues do), and
// from there to the main queue, which the calling thread pumps. Every stage
// has more work queued while it runs, so this measures the hops under load:
// their CPU time over all threads and their context switches, not the
// latency of a lone hop.

constexpr int kBurst = 64;
constexpr int kBurstIterations = 300;

// Times `burst` (which issues kBurst messages and waits for them; false if
// they did not all arrive) once per iteration: both pipelines are measured
// alike.
template <class Burst>
void measureBursts(benchmark::State& state, Burst burst) {
  pexamo::bench::CostMeter meter;
  AllocationMeter allocations;
  for (auto _ : state) {
    allocations.start();
    meter.start();
    const bool finished = burst();
    meter.stop(state);
    allocations.stop();
    if (!finished) {
      state.SkipWithError("the burst did not finish");
      break;
    }
  }
  meter.publish(state, kBurst);
  allocations.publish(state, kBurst);
}

void BM_Burst_SerialQueues(benchmark::State& state) {
  const auto first = dispatch::Queue::makeSerial("bench.first");
  const auto root = dispatch::Queue::makeSerial("bench.root");
  const auto second = dispatch::Queue::makeSerial("bench.second", root);
  const auto& main = dispatch::Queue::main();
  int done = 0;
  measureBursts(state, [&] {
    done = 0;
    for (int i = 0; i < kBurst; ++i) {
      first->async([&second, &main, &done] {
        second->async([&main, &done] { main->async([&done] { ++done; }); });
      });
    }
    return dispatch::mainqueue::runUntil([&] { return done == kBurst; }, std::chrono::seconds(10));
  });
}
BENCHMARK(BM_Burst_SerialQueues)->UseManualTime()->Iterations(kBurstIterations);

// The same pipeline on io_context threads, the calling thread running its
// own io_context in place of the main queue.
void BM_Burst_Asio(benchmark::State& state) {
  AsioThread first;
  AsioThread second;
  boost::asio::io_context main;
  const auto guard = boost::asio::make_work_guard(main);
  int done = 0;
  measureBursts(state, [&] {
    done = 0;
    for (int i = 0; i < kBurst; ++i) {
      first.post([&second, &main, &done] {
        second.post([&main, &done] { boost::asio::post(main, [&done] { ++done; }); });
      });
    }
    while (done < kBurst) main.run_one();
    return true;
  });
}
BENCHMARK(BM_Burst_Asio)->UseManualTime()->Iterations(kBurstIterations);

using pexamo::bench::RoundReporter;
using pexamo::bench::Spread;

void printSpread(const char* what, const Spread& s) {
  if (s.rounds == 0) {
    std::printf("  %-52s (not measured)\n", what);
    return;
  }
  std::printf("  %-52s %7.2f  [%.2f .. %.2f, %d rounds]\n", what, s.median, s.low, s.high,
              s.rounds);
}

void summary(const RoundReporter& r) {
  std::printf("\nAgainst the raw mechanism (median of per-round figures [lowest .. highest]):\n");
  printSpread("hop time, serial queue / Asio post",
              r.ratio("BM_Hop_SerialQueue", "BM_Hop_AsioPost"));
  printSpread("hop time, serial queue / condition variable",
              r.ratio("BM_Hop_SerialQueue", "BM_Hop_ConditionVariable"));
  printSpread("ping-pong time, serial queues / Asio",
              r.ratio("BM_PingPong_SerialQueues", "BM_PingPong_Asio"));
  printSpread("ping-pong time, serial queues / condition variable",
              r.ratio("BM_PingPong_SerialQueues", "BM_PingPong_ConditionVariable"));
  printSpread("burst time, serial queues / Asio",
              r.ratio("BM_Burst_SerialQueues", "BM_Burst_Asio"));
  printSpread("burst CPU over all threads, serial queues / Asio",
              r.ratio("BM_Burst_SerialQueues", "BM_Burst_Asio", "cpu_us"));
  printSpread("burst CPU per message, serial queues (us)",
              r.value("BM_Burst_SerialQueues", "cpu_us"));
  printSpread("burst CPU per message, Asio (us)", r.value("BM_Burst_Asio", "cpu_us"));
  printSpread("burst context switches per message, serial queues",
              r.value("BM_Burst_SerialQueues", "csw"));
  printSpread("burst context switches per message, Asio", r.value("BM_Burst_Asio", "csw"));
  printSpread("burst allocations per message, serial queues",
              r.value("BM_Burst_SerialQueues", "allocs"));
  printSpread("burst allocations per message, Asio", r.value("BM_Burst_Asio", "allocs"));
}

}  // namespace

int main(int argc, char** argv) {
  // Every repetition is reported on its own: a ratio is taken round by round.
  std::vector<char*> arguments(argv, argv + argc);
  std::string all = "--benchmark_display_aggregates_only=false";
  arguments.push_back(all.data());
  arguments.push_back(nullptr);
  pexamo::bench::DefaultFlags flags(static_cast<int>(arguments.size()) - 1, arguments.data());
  benchmark::Initialize(flags.argc(), flags.argv());
  if (benchmark::ReportUnrecognizedArguments(*flags.argc(), flags.argv())) return 1;
  RoundReporter reporter(summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
