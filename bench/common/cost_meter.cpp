#include "bench/common/cost_meter.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/common/process_usage.h"

namespace pexamo::bench {

void CostMeter::start() {
  const ProcessUsage u = ProcessUsage::now();
  cpuStartUs_ = u.cpuUs;
  switchesStart_ = u.switches;
  wallStart_ = std::chrono::steady_clock::now();
}

void CostMeter::stop(benchmark::State& state) {
  const auto wall = std::chrono::steady_clock::now() - wallStart_;
  const ProcessUsage u = ProcessUsage::now();
  cpuUs_ += static_cast<double>(u.cpuUs - cpuStartUs_);
  switches_ += static_cast<double>(u.switches - switchesStart_);
  state.SetIterationTime(std::chrono::duration<double>(wall).count());
}

void CostMeter::publish(benchmark::State& state, double operations) const {
  const double count = static_cast<double>(state.iterations()) * operations;
  if (count <= 0) return;
  state.counters["cpu_us"] = benchmark::Counter(cpuUs_ / count);
  state.counters["csw"] = benchmark::Counter(switches_ / count);
}

BusyLoad::BusyLoad(int threads) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ != 0) return;
  // The child: dies with the parent, and only spins.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  std::atomic<unsigned long> sink{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < threads; ++i) {
    busy.emplace_back([&sink] {
      unsigned long x = 0;
      for (;;) {
        for (int j = 0; j < 1000000; ++j) x = x * 6364136223846793005ul + 1;
        sink.fetch_add(x, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : busy) t.join();
  _exit(0);
}

BusyLoad::~BusyLoad() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace pexamo::bench
