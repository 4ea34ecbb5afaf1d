// A reporter for interleaved rounds: each benchmark runs once per round (the
// rounds are Google Benchmark's repetitions with random interleaving), and a
// ratio between two benchmarks is taken round by round, so that both sides of
// it saw the same stretch of machine load. Prints the median of the per-round
// ratios with their spread (lowest and highest).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pexamo::bench {

// The median of a set of per-round figures, with its lowest and highest.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  int rounds = 0;
};

class RoundReporter final : public benchmark::ConsoleReporter {
 public:
  explicit RoundReporter(std::function<void(const RoundReporter&)> summary);

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // What a figure of one run is: its real time per iteration, or a counter.
  static constexpr const char* kTime = "";

  // Per round: figure of `over` / figure of `under` (by function name).
  Spread ratio(const std::string& over, const std::string& under,
               const std::string& figure = kTime) const;
  // The figure of one benchmark over the rounds.
  Spread value(const std::string& name, const std::string& figure) const;

 private:
  std::function<void(const RoundReporter&)> summary_;
  // name -> round -> figure -> value
  std::map<std::string, std::map<int, std::map<std::string, double>>> rounds_;
};

Spread spreadOf(std::vector<double> values);

}  // namespace pexamo::bench
