// Cutting the "Brief Info" section out of a log of 1.5 million banners (as a
// log grows when every export is appended to one file), beside the standard
// library doing the same split with std::string_view::find, in the same run.
// The whole analysis of that log is measured too, and, on a log of a hundredth
// of the banners, the split done by handing memmem the rest of the log from
// each banner on: in a checked (sanitizer) build every such call inspects the
// whole range it is given, which makes that split quadratic there.
//
// Meant for the ASan build as well as a release build: it shows what a
// developer's checked build does with such a log. Rounds are interleaved (each
// round runs every case once), the figures are medians over the rounds with
// the spread (lowest and highest); beside wall time, CPU time over all threads
// (getrusage(RUSAGE_SELF)) and context switches.
//
//   bench_brief_info_section [rounds] [banners]   (defaults 5 and 1500000)
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/varnel_framework_logs_analyzer.h"
#include "bench/common/process_usage.h"
#include "bench/common/round_reporter.h"

namespace {

// One export: the banner and a short section.
std::string generateLog(std::size_t banners) {
  std::string log;
  log.reserve(banners * 64);
  for (std::size_t i = 0; i < banners; ++i) {
    log += pexamo::kBriefInfoBanner;
    log += "\n- OS: iOS 17.4\n- Device: iPhone15,2\n";
  }
  return log;
}

// The same split with the standard library's search.
std::optional<std::string_view> splitWithFind(std::string_view log) {
  const std::string_view banner = pexamo::kBriefInfoBanner;
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = log.find(banner, start);
    const std::size_t end = hit == std::string_view::npos ? log.size() : hit;
    if (end > start) last = log.substr(start, end - start);
    if (hit == std::string_view::npos) return last;
    start = end + banner.size();
  }
}

// The same split, memmem handed the rest of the log at every step.
std::optional<std::string_view> splitWithMemmemToTheEnd(std::string_view log) {
  const std::string_view banner = pexamo::kBriefInfoBanner;
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (true) {
    const void* hit = start < log.size() ? memmem(log.data() + start, log.size() - start,
                                                  banner.data(), banner.size())
                                         : nullptr;
    const std::size_t end =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - log.data()) : log.size();
    if (end > start) last = log.substr(start, end - start);
    if (!hit) return last;
    start = end + banner.size();
  }
}

struct Sample {
  double wallMs;
  double cpuMs;
  double contextSwitches;
};

Sample measure(const std::function<void()>& work) {
  const auto before = pexamo::bench::ProcessUsage::now();
  work();
  const auto cost = pexamo::bench::ProcessUsage::now() - before;
  return {cost.wallSeconds * 1e3, cost.cpuSeconds * 1e3, cost.switches};
}

using pexamo::bench::Spread;

struct Case {
  std::string name;
  std::function<bool()> run;  // false: a wrong result
  std::vector<Sample> samples;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t banners =
      argc > 2 ? static_cast<std::size_t>(std::max(100L, std::atol(argv[2]))) : 1500000;
  const std::string log = generateLog(banners);
  const std::string smallLog = generateLog(banners / 100);
  const std::string_view lastSection = "\n- OS: iOS 17.4\n- Device: iPhone15,2\n";
  std::printf("log of %zu banners: %.1f MB; small log of %zu banners: %.2f MB\n", banners,
              static_cast<double>(log.size()) / 1e6, banners / 100,
              static_cast<double>(smallLog.size()) / 1e6);

  std::vector<Case> cases;
  cases.push_back(
      {"briefInfoSection", [&] { return pexamo::briefInfoSection(log) == lastSection; }, {}});
  cases.push_back({"string_view::find", [&] { return splitWithFind(log) == lastSection; }, {}});
  // The analyzer takes its text by value: this includes copying the log.
  cases.push_back({"analyze() whole log",
                   [&] {
                     pexamo::VarnelFrameworkLogsAnalyzer analyzer;
                     analyzer.analyze(log, "com.example.app", pexamo::ActivationFlow::modern);
                     return analyzer.report() && analyzer.report()->size() == 4;
                   },
                   {}});
  cases.push_back({"briefInfoSection, small log",
                   [&] { return pexamo::briefInfoSection(smallLog) == lastSection; },
                   {}});
  cases.push_back({"memmem to the end, small log",
                   [&] { return splitWithMemmemToTheEnd(smallLog) == lastSection; },
                   {}});

  std::vector<double> ratios;
  std::vector<double> cpuRatios;
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      bool right = true;
      c.samples.push_back(measure([&] { right = c.run(); }));
      if (!right) {
        std::fprintf(stderr, "%s: wrong section\n", c.name.c_str());
        return 1;
      }
    }
    ratios.push_back(cases[0].samples.back().wallMs / cases[1].samples.back().wallMs);
    cpuRatios.push_back(cases[0].samples.back().cpuMs / cases[1].samples.back().cpuMs);
  }

  std::printf("medians of %d interleaved rounds [lowest, highest]\n\n", rounds);
  std::printf("%-30s %32s %32s %22s\n", "", "wall ms", "CPU ms (all threads)", "context switches");
  for (const Case& c : cases) {
    const auto column = [&](double Sample::*field) {
      std::vector<double> values;
      for (const Sample& s : c.samples) values.push_back(s.*field);
      return pexamo::bench::spreadOf(values);
    };
    const Spread wall = column(&Sample::wallMs);
    const Spread cpu = column(&Sample::cpuMs);
    const Spread switches = column(&Sample::contextSwitches);
    std::printf("%-30s %10.1f [%8.1f, %8.1f] %10.1f [%8.1f, %8.1f] %6.0f [%5.0f, %5.0f]\n",
                c.name.c_str(), wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high,
                switches.median, switches.low, switches.high);
  }
  const Spread ratio = pexamo::bench::spreadOf(ratios);
  const Spread cpuRatio = pexamo::bench::spreadOf(cpuRatios);
  std::printf(
      "\nbriefInfoSection / string_view::find on the large log: wall %.2fx [%.2f, %.2f], "
      "CPU %.2fx [%.2f, %.2f]\n",
      ratio.median, ratio.low, ratio.high, cpuRatio.median, cpuRatio.low, cpuRatio.high);
  return 0;
}
