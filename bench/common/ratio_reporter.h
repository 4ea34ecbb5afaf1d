// A console reporter that keeps each benchmark's real time per iteration (the
// median over repetitions when there are several) and prints a summary of
// ratios between them after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pexamo::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // `summary` is called once at the end of the run, after the console output.
  explicit RatioReporter(std::function<void(const RatioReporter&)> summary);

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // Time of `over` / time of `under` (by function name); 0 when either is
  // missing or the divisor is not positive.
  double ratio(const std::string& over, const std::string& under) const;

 private:
  std::function<void(const RatioReporter&)> summary_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;  // benchmarks whose time is a median
};

}  // namespace pexamo::bench
