/*
 * Compares two ways of doing the same work by timing both in every round and reducing the rounds
 * to medians, extremes and ratios. After a shorter warm-up of each side, every round measures both
 * and swaps which goes first. Each measurement takes resource usage and the monotonic clock before
 * and after the work and divides the differences by the operation count. The summary treats wall
 * time, CPU time and switches separately, while the ratios are formed inside each round before
 * their median is taken. The printer only formats a finished result.
 */
#include "bench/rurere_crash/interleaved_rounds.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pexamo::bench {
namespace {

double nowNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Usage {
  double cpuNs;
  double switches;
};

// RUSAGE_SELF adds up the threads of the process, so work handed to other threads counts too. User
// and system time are summed, and a timeval of 1 s and 500 us becomes 1,000,500,000 ns.
Usage usage() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  auto ns = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
  };
  return {ns(self.ru_utime) + ns(self.ru_stime),
          static_cast<double>(self.ru_nvcsw + self.ru_nivcsw)};
}

// The clock is read inside the two usage snapshots, so the cost of getrusage stays out of the wall
// time. operations is a divisor and must not be zero.
RoundFigures measure(int operations, const std::function<void(int)>& work) {
  const Usage before = usage();
  const double start = nowNs(CLOCK_MONOTONIC);
  work(operations);
  const double wall = nowNs(CLOCK_MONOTONIC) - start;
  const Usage after = usage();
  return {wall / operations, (after.cpuNs - before.cpuNs) / operations,
          (after.switches - before.switches) / operations};
}

// Takes a copy because sorting reorders it, and needs at least one value. {4, 1, 3, 2} gives (2 +
// 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

RoundFigures medianOf(const std::vector<RoundFigures>& rounds) {
  std::vector<double> wall, cpu, switches;
  for (const auto& r : rounds) {
    wall.push_back(r.wallNs);
    cpu.push_back(r.cpuNs);
    switches.push_back(r.switches);
  }
  return {median(wall), median(cpu), median(switches)};
}

// Picks each figure on its own, so the result may combine values from different rounds. front()
// needs at least one round.
RoundFigures extreme(const std::vector<RoundFigures>& rounds, bool highest) {
  RoundFigures result = rounds.front();
  for (const auto& r : rounds) {
    auto pick = [&](double a, double b) { return highest ? std::max(a, b) : std::min(a, b); };
    result = {pick(result.wallNs, r.wallNs), pick(result.cpuNs, r.cpuNs),
              pick(result.switches, r.switches)};
  }
  return result;
}

}  // namespace

InterleavedResult runInterleaved(int rounds, int operations, const std::function<void(int)>& a,
                                 const std::function<void(int)>& b) {
  std::vector<RoundFigures> as, bs;
  std::vector<double> wallRatios, cpuRatios;
  // The + 1 keeps the warm-up above zero for small counts: 1000 operations give 101, 5 give 1.
  a(operations / 10 + 1);  // warm up both sides
  b(operations / 10 + 1);
  for (int round = 0; round < rounds; ++round) {
    RoundFigures ra{}, rb{};
    // Swapping the order keeps a steady drift of the machine from always favouring the same side.
    if (round % 2 == 0) {
      ra = measure(operations, a);
      rb = measure(operations, b);
    } else {
      rb = measure(operations, b);
      ra = measure(operations, a);
    }
    as.push_back(ra);
    bs.push_back(rb);
    wallRatios.push_back(rb.wallNs / ra.wallNs);
    // A side may show no CPU time in a short round; such a round is left out here to avoid
    // dividing by zero, but still counts in the medians.
    if (ra.cpuNs > 0) cpuRatios.push_back(rb.cpuNs / ra.cpuNs);
  }
  InterleavedResult result{};
  result.medianA = medianOf(as);
  result.medianB = medianOf(bs);
  result.lowA = extreme(as, false);
  result.highA = extreme(as, true);
  result.lowB = extreme(bs, false);
  result.highB = extreme(bs, true);
  result.wallRatio = median(wallRatios);
  result.cpuRatio = cpuRatios.empty() ? 0 : median(cpuRatios);
  return result;
}

void printInterleaved(const std::string& title, const std::string& nameA, const std::string& nameB,
                      const InterleavedResult& r) {
  std::printf("\n%s (medians per operation, [lowest, highest round]):\n", title.c_str());
  auto line = [](const std::string& name, const RoundFigures& m, const RoundFigures& lo,
                 const RoundFigures& hi) {
    std::printf(
        "  %-22s wall %9.1f ns [%.1f, %.1f]  cpu %9.1f ns [%.1f, %.1f]  "
        "switches %.4f [%.4f, %.4f]\n",
        name.c_str(), m.wallNs, lo.wallNs, hi.wallNs, m.cpuNs, lo.cpuNs, hi.cpuNs, m.switches,
        lo.switches, hi.switches);
  };
  line(nameA, r.medianA, r.lowA, r.highA);
  line(nameB, r.medianB, r.lowB, r.highB);
  std::printf("  %s / %s: wall %.2f, cpu %.2f (median of the rounds' ratios)\n", nameB.c_str(),
              nameA.c_str(), r.wallRatio, r.cpuRatio);
}

}  // namespace pexamo::bench
