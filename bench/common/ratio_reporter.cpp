#include "bench/common/ratio_reporter.h"

#include <utility>

namespace pexamo::bench {

RatioReporter::RatioReporter(std::function<void(const RatioReporter&)> summary)
    : summary_(std::move(summary)) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    const std::string& name = run.run_name.function_name;
    if (run.run_type == Run::RT_Iteration) {
      // Without repetitions, the one run is the figure.
      if (!medians_.contains(name)) times_[name] = run.GetAdjustedRealTime();
    } else if (run.aggregate_name == "median") {
      // With repetitions, the median stands: the machine is shared, and
      // one slow repetition should not decide a ratio.
      medians_.insert(name);
      times_[name] = run.GetAdjustedRealTime();
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  summary_(*this);
}

double RatioReporter::ratio(const std::string& over, const std::string& under) const {
  const auto o = times_.find(over);
  const auto u = times_.find(under);
  return o == times_.end() || u == times_.end() || u->second <= 0 ? 0.0 : o->second / u->second;
}

}  // namespace pexamo::bench
