/*
 * Files the figures of each successful run under benchmark name and repetition index while still
 * passing the runs to the console reporter. Once the run ends, the summary callback can query
 * ratio() and value(), which collect one number per round and reduce them through spreadOf().
 */
#include "bench/common/round_reporter.h"

#include <algorithm>
#include <utility>

namespace pexamo::bench {

// Takes its own copy to sort. Empty input returns all zeros, with rounds 0 telling it apart from
// measured zeros; 1, 2, 4, 9 give a median of 3.
Spread spreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  s.rounds = static_cast<int>(n);
  return s;
}

RoundReporter::RoundReporter(std::function<void(const RoundReporter&)> summary)
    : summary_(std::move(summary)) {}

void RoundReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // Aggregates are left out because the medians are computed here, and a failed run leaves its
    // round without figures.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto& figures = rounds_[run.run_name.function_name][static_cast<int>(run.repetition_index)];
    figures[kTime] = run.GetAdjustedRealTime();
    for (const auto& [name, counter] : run.counters) figures[name] = counter.value;
  }
  ConsoleReporter::ReportRuns(runs);
}

void RoundReporter::Finalize() {
  ConsoleReporter::Finalize();
  summary_(*this);
}

// Divides within each round before taking the median: 10/5, 12/4 and 9/3 give 2, 3 and 3, hence 3.
// An unknown benchmark gives an empty Spread.
Spread RoundReporter::ratio(const std::string& over, const std::string& under,
                            const std::string& figure) const {
  const auto o = rounds_.find(over);
  const auto u = rounds_.find(under);
  if (o == rounds_.end() || u == rounds_.end()) return {};
  std::vector<double> ratios;
  for (const auto& [round, figures] : o->second) {
    const auto other = u->second.find(round);
    if (other == u->second.end()) continue;
    const auto a = figures.find(figure);
    const auto b = other->second.find(figure);
    // A round lacking the figure on either side, or with a divisor that is not positive, is
    // dropped, so the result may cover fewer rounds than were run.
    if (a == figures.end() || b == other->second.end() || b->second <= 0) continue;
    ratios.push_back(a->second / b->second);
  }
  return spreadOf(std::move(ratios));
}

Spread RoundReporter::value(const std::string& name, const std::string& figure) const {
  const auto it = rounds_.find(name);
  if (it == rounds_.end()) return {};
  std::vector<double> values;
  for (const auto& [round, figures] : it->second) {
    const auto f = figures.find(figure);
    if (f != figures.end()) values.push_back(f->second);
  }
  return spreadOf(std::move(values));
}

}  // namespace pexamo::bench
