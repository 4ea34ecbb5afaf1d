// Hops through dispatch queues against the raw mechanisms underneath: a
// Boost.Asio post onto an io_context thread and a condition-variable handoff
// to a dedicated thread. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace {

namespace dispatch = platform::dispatch;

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

// Remembers each benchmark's time per iteration for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the median stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  void printRatio(const std::string& ours, const std::string& raw) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(raw);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-30s / %-30s = %.2fx\n", ours.c_str(), raw.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime relative to the raw mechanism (lower is better):\n");
  reporter.printRatio("BM_Hop_SerialQueue", "BM_Hop_AsioPost");
  reporter.printRatio("BM_Hop_SerialQueue", "BM_Hop_ConditionVariable");
  reporter.printRatio("BM_PingPong_SerialQueues", "BM_PingPong_Asio");
  reporter.printRatio("BM_PingPong_SerialQueues", "BM_PingPong_ConditionVariable");
  benchmark::Shutdown();
  return 0;
}
