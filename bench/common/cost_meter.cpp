/*
 * Reads the process's usage at both ends of a stretch and adds the CPU and switch differences to
 * running totals, which publish() turns into per-operation counters. Each stop() relies on the
 * readings left by the start() before it.
 */
#include "bench/common/cost_meter.h"

#include "bench/common/process_usage.h"

namespace pexamo::bench {

void CostMeter::start() {
  const ProcessUsage u = ProcessUsage::now();
  cpuStartUs_ = u.cpuUs;
  switchesStart_ = u.switches;
  // Read last here and first in stop(), so that the usage readings fall outside the timed stretch.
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
  // Guards the divisions below; 100 iterations of 64 operations divide the totals by 6400.
  if (count <= 0) return;
  state.counters["cpu_us"] = benchmark::Counter(cpuUs_ / count);
  state.counters["csw"] = benchmark::Counter(switches_ / count);
}

}  // namespace pexamo::bench
