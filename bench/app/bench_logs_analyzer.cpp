// The log analyzer on generated diagnostics logs of 5, 10, 25 and 50 MB, each
// beside a raw memmem scan of the same log for the banner (the least any
// analysis must do). Prints the ratios, and the analyzer's time per megabyte
// for each size: equal figures mean the cost grows linearly.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/varnel_framework_logs_analyzer.h"

namespace {

constexpr std::size_t kMegabyte = 1u << 20;
const std::vector<int> kSizesInMegabytes{5, 10, 25, 50};

// Earlier output, a banner, then a long "Brief Info" section whose labelled
// lines are spread among SDK chatter (about a tenth of the log comes before
// the banner).
std::string generateLog(std::size_t size) {
  static const char* const kChatter[] = {
      "2024-05-01 12:00:00.000 [VarnelFramework] Fetching configuration (attempt 1)\n",
      "2024-05-01 12:00:00.015 [VarnelFramework] Network reachability: wifi\n",
      "2024-05-01 12:00:00.031 [VarnelFramework] Cache hit for key com.varnel.config - OSX\n",
      "2024-05-01 12:00:00.047 [VarnelFramework] Device orientation changed\n",
  };
  static const char* const kLabelled[] = {
      "- OS: iOS 17.4\n",
      "- Device: iPhone15,2\n",
      "Varnel Framework\n- Version: 4.3.0 (22)\n",
      "- Bundle Identifier: com.example.app\n",
      "Resources Bundle: Found\n",
      "Fetched app distributor: Varnel Mobile\n",
      "Public key name: varnel_public_key\n",
      "> Public key located\n",
  };
  std::string log;
  log.reserve(size + 256);
  std::size_t i = 0;
  while (log.size() < size / 10) log += kChatter[i++ % std::size(kChatter)];
  log += pexamo::kBriefInfoBanner;
  log += '\n';
  const std::size_t labelledEvery = (size - log.size()) / std::size(kLabelled) / 80 + 1;
  std::size_t labelled = 0;
  for (std::size_t line = 0; log.size() < size; ++line) {
    if (line % labelledEvery == labelledEvery / 2 && labelled < std::size(kLabelled)) {
      log += kLabelled[labelled++];
    } else {
      log += kChatter[line % std::size(kChatter)];
    }
  }
  log += "Varnel.VarnelURL.Action.unlock\n";
  return log;
}

const std::string& logOfSize(int megabytes) {
  static std::map<int, std::string> logs;
  auto& log = logs[megabytes];
  if (log.empty()) log = generateLog(static_cast<std::size_t>(megabytes) * kMegabyte);
  return log;
}

void BM_Analyzer(benchmark::State& state) {
  const std::string& log = logOfSize(static_cast<int>(state.range(0)));
  pexamo::VarnelFrameworkLogsAnalyzer analyzer;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = log;
    state.ResumeTiming();
    analyzer.analyze(std::move(copy), "com.example.app", pexamo::ActivationFlow::modern);
    if (!analyzer.report() || analyzer.report()->size() != 9) {
      state.SkipWithError("the generated log did not give all nine rows");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void BM_RawMemmem(benchmark::State& state) {
  const std::string& log = logOfSize(static_cast<int>(state.range(0)));
  const std::string_view banner = pexamo::kBriefInfoBanner;
  for (auto _ : state) {
    std::size_t found = 0;
    const char* at = log.data();
    const char* const end = log.data() + log.size();
    while (const void* hit =
               memmem(at, static_cast<std::size_t>(end - at), banner.data(), banner.size())) {
      ++found;
      at = static_cast<const char*>(hit) + banner.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (const int megabytes : kSizesInMegabytes) benchmark->Arg(megabytes);
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Analyzer)->Apply(sizes);
BENCHMARK(BM_RawMemmem)->Apply(sizes);

// Remembers each run's real time per iteration, by name and size.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void printSummary() const {
    std::printf("\nAnalyzer time relative to a raw memmem scan of the same log:\n");
    for (const int megabytes : kSizesInMegabytes) {
      const auto ours = time("BM_Analyzer", megabytes);
      const auto raw = time("BM_RawMemmem", megabytes);
      if (ours <= 0 || raw <= 0) continue;
      std::printf("  %2d MB: %8.1fx   (analyzer %.2f ms per MB)\n", megabytes, ours / raw,
                  ours / megabytes);
    }
  }

 private:
  double time(const char* name, int megabytes) const {
    const auto found =
        times_.find(std::string(name) + "/" + std::to_string(megabytes) + "/real_time");
    return found == times_.end() ? 0 : found->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
