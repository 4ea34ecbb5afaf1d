// A dropped log of 110 MiB and of 500 MiB (1.5 million short exports appended
// one after another, then a full one) taken through the troubleshooting
// sheet's drop target (LogDrop: from the drop to the status "hasAttachment",
// reading, UTF-8 check and analysis), beside the raw work of reading the same
// file into one buffer with read(2): the least any analysis of it must do.
//
// Figures per case: wall seconds to the result, CPU seconds over all threads
// (getrusage(RUSAGE_SELF)), context switches, and the peak memory the case
// added over the file's size: the rise of the process's resident high-water
// mark (VmHWM, reset through /proc/self/clear_refs before each case) above
// its resident size before it. The files are written once into a private
// temporary directory and read from the page cache (each is read once before
// the rounds); rounds are interleaved (each round runs both cases on both
// sizes, the two cases' order alternating from round to round), and the
// figures are medians over the rounds with the spread (lowest and highest).
//
//   bench_log_drop [rounds]      (default 5)
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/log_drop.h"
#include "bench/common/process_usage.h"
#include "bench/common/round_reporter.h"
#include "tests/support/large_log.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;
const std::vector<int> kSizesInMebibytes{110, 500};
constexpr std::size_t kBanners = 1'500'000;

struct Sample {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double contextSwitches = 0;
  double peakOverFile = 0;
};

// Runs `work` once, its peak measured from where the process stands.
template <class F>
Sample measure(std::size_t fileBytes, F&& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long residentBefore = pexamo::bench::procStatusKiB("VmRSS:");
  const auto before = pexamo::bench::ProcessUsage::now();
  work();
  const auto cost = pexamo::bench::ProcessUsage::now() - before;
  const long peak = pexamo::bench::procStatusKiB("VmHWM:");
  return {cost.wallSeconds, cost.cpuSeconds, cost.switches,
          static_cast<double>(peak - residentBefore) * 1024.0 / static_cast<double>(fileBytes)};
}

// The raw work: the whole file into one buffer, read(2) until its end.
std::size_t readWhole(const std::filesystem::path& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto buffer = std::make_unique_for_overwrite<char[]>(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t got = ::read(fd, buffer.get() + filled, bytes - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return filled;
}

// Drops the file on a fresh drop target and waits for its result; the number
// of report rows.
qsizetype dropAndWait(const std::filesystem::path& path) {
  pexamo::LogDrop drop;
  drop.setExpectedBundleIdentifier(QStringLiteral("com.example.app"));
  drop.setExpectedActivationFlow(QStringLiteral("modern"));
  QEventLoop loop;
  QObject::connect(&drop, &pexamo::LogDrop::statusChanged, &loop, [&] {
    if (drop.status() == QStringLiteral("hasAttachment")) loop.quit();
  });
  if (!drop.handleDrop({QUrl::fromLocalFile(QString::fromStdString(path.string()))})) return -1;
  loop.exec();
  return drop.report().size();
}

using pexamo::bench::Spread;

Spread column(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  for (const Sample& sample : samples) values.push_back(sample.*field);
  return pexamo::bench::spreadOf(values);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const pexamo::test::TempDir dir("pexamo-bench-log-drop");
  std::map<int, std::filesystem::path> logs;
  for (const int mebibytes : kSizesInMebibytes) {
    const auto path = dir / ("exports-" + std::to_string(mebibytes) + ".log");
    pexamo::test::writeLargeLog(path, static_cast<std::size_t>(mebibytes) * kMebibyte, kBanners,
                                pexamo::test::kHealthyExport);
    logs[mebibytes] = path;
    readWhole(path, static_cast<std::size_t>(mebibytes) * kMebibyte);  // into the page cache
  }

  std::map<int, std::vector<Sample>> dropped;
  std::map<int, std::vector<Sample>> raw;
  std::map<int, std::vector<double>> wallRatios;
  std::map<int, std::vector<double>> cpuRatios;
  for (int round = 0; round < rounds; ++round) {
    for (const int mebibytes : kSizesInMebibytes) {
      const std::size_t bytes = static_cast<std::size_t>(mebibytes) * kMebibyte;
      qsizetype rows = 0;
      std::size_t read = 0;
      Sample ours;
      Sample least;
      // Which of the two goes first alternates between rounds.
      for (const bool dropNow : {round % 2 == 0, round % 2 != 0}) {
        if (dropNow) {
          ours = measure(bytes, [&] { rows = dropAndWait(logs[mebibytes]); });
        } else {
          least = measure(bytes, [&] { read = readWhole(logs[mebibytes], bytes); });
        }
      }
      if (rows != 9) {
        std::fprintf(stderr, "the %d MiB log gave %lld rows, not 9\n", mebibytes,
                     static_cast<long long>(rows));
        return 1;
      }
      if (read != bytes) {
        std::fprintf(stderr, "the %d MiB log could not be read\n", mebibytes);
        return 1;
      }
      dropped[mebibytes].push_back(ours);
      raw[mebibytes].push_back(least);
      wallRatios[mebibytes].push_back(ours.wallSeconds / least.wallSeconds);
      cpuRatios[mebibytes].push_back(ours.cpuSeconds / least.cpuSeconds);
    }
  }

  std::printf(
      "A dropped log through LogDrop (read, UTF-8 check, analysis) against read(2) of the same "
      "file into one buffer (page cache warm); %zu banners per log; medians of %d interleaved "
      "rounds [lowest, highest]\n\n",
      kBanners, rounds);
  std::printf("%7s  %-7s %26s %26s %20s %24s\n", "size", "", "wall s to the result",
              "CPU s (all threads)", "context switches", "peak memory / file size");
  for (const int mebibytes : kSizesInMebibytes) {
    for (const auto& [name, samples] :
         {std::pair{"drop", &dropped[mebibytes]}, std::pair{"read(2)", &raw[mebibytes]}}) {
      const Spread wall = column(*samples, &Sample::wallSeconds);
      const Spread cpu = column(*samples, &Sample::cpuSeconds);
      const Spread switches = column(*samples, &Sample::contextSwitches);
      const Spread peak = column(*samples, &Sample::peakOverFile);
      std::printf(
          "%3d MiB  %-7s %7.3f [%7.3f, %7.3f] %7.3f [%7.3f, %7.3f] %5.0f [%5.0f, %5.0f] "
          "%6.3fx [%5.3f, %5.3f]\n",
          mebibytes, name, wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high,
          switches.median, switches.low, switches.high, peak.median, peak.low, peak.high);
    }
  }
  std::printf("\nDrop / read(2), median of the per-round ratios [lowest, highest]:\n");
  std::printf("  %7s %24s %24s\n", "size", "wall", "CPU");
  for (const int mebibytes : kSizesInMebibytes) {
    const Spread wall = pexamo::bench::spreadOf(wallRatios[mebibytes]);
    const Spread cpu = pexamo::bench::spreadOf(cpuRatios[mebibytes]);
    std::printf("  %3d MiB: %6.2fx [%5.2f, %5.2f]   %6.2fx [%5.2f, %5.2f]\n", mebibytes,
                wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high);
  }
  return 0;
}
