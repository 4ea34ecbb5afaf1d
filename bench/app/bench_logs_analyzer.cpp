// The log analyzer on generated diagnostics logs of 1, 10 and 50 MB, each
// beside a raw memmem scan of the same log for every text the analysis looks
// for (the banner, the seven labels and the five markers, each over the whole
// log): the least any analysis of those markers must do.
//
// Rounds are interleaved (each round runs the analyzer and the scan on every
// size, in turn), so that the machine's load falls on both alike; the figures
// are medians over the rounds, with the spread (lowest and highest). Beside
// wall time: CPU time over all threads (getrusage(RUSAGE_SELF)) and context
// switches, which follow the work rather than the load. Each measurement
// covers about 50 MB of log (the 1 MB log 50 times, the 10 MB log 5 times),
// so that a time slice lost to another process weighs alike on every size,
// and starts with the caches emptied of the log (a 10 MB log would otherwise
// sit in the last-level cache where a 50 MB one cannot, which says nothing
// about how the analysis grows).
//
//   bench_logs_analyzer [rounds]      (default 15)
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/varnel_framework_logs_analyzer.h"
#include "bench/common/process_usage.h"
#include "bench/common/round_reporter.h"

namespace {

constexpr std::size_t kMegabyte = 1u << 20;
const std::vector<int> kSizesInMegabytes{1, 10, 50};

// Every text the analyzer searches for.
const char* const kMarkers[] = {
    "============ Brief Info ============",
    "- OS:",
    "- Device:",
    "Varnel Framework\n- Version:",
    "- Bundle Identifier:",
    "Resources Bundle:",
    "Fetched app distributor:",
    "Public key name:",
    "Running on a Simulator",
    "> Public key located",
    "RSA signature verification failed, no match",
    "Varnel.VarnelURL.Action.unlock",
    "Varnel.WebServiceError.responseError(Varnel.NetworkResponseError(statusCode: 401",
};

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

struct Sample {
  double wallMs;
  double cpuMs;
  double contextSwitches;
};

// Pushes the logs out of the caches: larger than any last-level cache.
void evictCaches() {
  static std::vector<char> buffer(256 * kMegabyte);
  static char value = 0;
  ++value;
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = value;
}

// `work` run `repetitions` times; the figures are per run.
template <class F>
Sample measure(int repetitions, F&& work) {
  evictCaches();
  const auto before = pexamo::bench::ProcessUsage::now();
  for (int i = 0; i < repetitions; ++i) work(i);
  const auto cost = pexamo::bench::ProcessUsage::now() - before;
  return {cost.wallSeconds * 1e3 / repetitions, cost.cpuSeconds * 1e3 / repetitions,
          cost.switches / repetitions};
}

std::size_t memmemScan(const std::string& log) {
  std::size_t found = 0;
  for (const char* marker : kMarkers) {
    const std::size_t length = std::strlen(marker);
    const char* at = log.data();
    const char* const end = log.data() + log.size();
    while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), marker, length)) {
      ++found;
      at = static_cast<const char*>(hit) + length;
    }
  }
  return found;
}

using pexamo::bench::Spread;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::map<int, std::string> logs;
  for (const int megabytes : kSizesInMegabytes) {
    logs[megabytes] = generateLog(static_cast<std::size_t>(megabytes) * kMegabyte);
  }

  std::map<int, std::vector<Sample>> analyzer;
  std::map<int, std::vector<Sample>> scan;
  std::map<int, std::vector<double>> ratios;
  std::map<int, std::vector<double>> cpuRatios;
  volatile std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const int megabytes : kSizesInMegabytes) {
      const std::string& log = logs[megabytes];
      const int repetitions = std::max(1, 50 / megabytes);
      // The analyzer takes its text by value: copies made beforehand.
      std::vector<std::string> copies(static_cast<std::size_t>(repetitions), log);
      pexamo::VarnelFrameworkLogsAnalyzer logsAnalyzer;
      bool complete = true;
      const Sample ours = measure(repetitions, [&](int i) {
        logsAnalyzer.analyze(std::move(copies[static_cast<std::size_t>(i)]), "com.example.app",
                             pexamo::ActivationFlow::modern);
        complete = complete && logsAnalyzer.report() && logsAnalyzer.report()->size() == 9;
      });
      if (!complete) {
        std::fprintf(stderr, "the generated %d MB log did not give all nine rows\n", megabytes);
        return 1;
      }
      const Sample raw = measure(repetitions, [&](int) { sink = sink + memmemScan(log); });
      analyzer[megabytes].push_back(ours);
      scan[megabytes].push_back(raw);
      ratios[megabytes].push_back(ours.wallMs / raw.wallMs);
      cpuRatios[megabytes].push_back(ours.cpuMs / raw.cpuMs);
    }
  }

  const auto column = [](const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.*field);
    return pexamo::bench::spreadOf(values);
  };
  std::printf(
      "Log analyzer against a memmem scan of all %zu markers; medians of %d interleaved "
      "rounds [lowest, highest]\n\n",
      std::size(kMarkers), rounds);
  std::printf("%5s  %-8s %28s %28s %22s\n", "size", "", "wall ms per run",
              "CPU ms per run (all threads)", "context switches");
  for (const int megabytes : kSizesInMegabytes) {
    for (const auto& [name, samples] :
         {std::pair{"analyzer", &analyzer[megabytes]}, std::pair{"memmem", &scan[megabytes]}}) {
      const Spread wall = column(*samples, &Sample::wallMs);
      const Spread cpu = column(*samples, &Sample::cpuMs);
      const Spread switches = column(*samples, &Sample::contextSwitches);
      std::printf("%3d MB  %-8s %8.2f [%7.2f, %7.2f] %8.2f [%7.2f, %7.2f] %6.1f [%5.1f, %5.1f]\n",
                  megabytes, name, wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high,
                  switches.median, switches.low, switches.high);
    }
  }
  std::printf("\nAnalyzer / memmem, median of the per-round ratios [lowest, highest]:\n");
  std::printf("  %5s %24s %24s\n", "size", "wall", "CPU");
  for (const int megabytes : kSizesInMegabytes) {
    const Spread ratio = pexamo::bench::spreadOf(ratios[megabytes]);
    const Spread cpu = pexamo::bench::spreadOf(cpuRatios[megabytes]);
    std::printf("  %2d MB: %6.2fx [%5.2f, %5.2f]   %6.2fx [%5.2f, %5.2f]\n", megabytes,
                ratio.median, ratio.low, ratio.high, cpu.median, cpu.low, cpu.high);
  }
  const double at10 = column(analyzer[10], &Sample::wallMs).median;
  const double at50 = column(analyzer[50], &Sample::wallMs).median;
  const double cpu10 = column(analyzer[10], &Sample::cpuMs).median;
  const double cpu50 = column(analyzer[50], &Sample::cpuMs).median;
  std::printf("\nGrowth of the analyzer from 10 to 50 MB (5x the log): wall %.2fx, CPU %.2fx\n",
              at50 / at10, cpu50 / cpu10);
  return 0;
}
