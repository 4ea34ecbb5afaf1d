// The metric profiler: readings of the real process compared with /proc,
// the energy deltas, window serialisation and the 100 ms timer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/performance/profiling/metric_profiler.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {

namespace {

// Anonymous resident plus swapped memory, as /proc/self/status shows it.
std::uint64_t footprintFromProc() {
  // The file is read word by word. "RssAnon: 2048 kB" matches the key, adds 2048 * 1024 = 2097152
  // bytes, and leaves "kB" to be read as the next key, which matches nothing. A file that can't be
  // opened gives 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kilobytes = 0;
  std::uint64_t total = 0;
  while (status >> key) {
    if (key == "RssAnon:" || key == "VmSwap:") {
      status >> kilobytes;
      total += kilobytes * 1024;
    }
  }
  return total;
}

// User plus system time of the whole process, all threads together, because RUSAGE_SELF is not
// limited to the calling thread.
std::uint64_t cpuTimeNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds become microseconds first, then the sum becomes nanoseconds: 1 s and 250000 us give
  // 1250000 us, so 1250000000 ns. The casts come before the multiplications to keep them in 64-bit
  // unsigned arithmetic.
  return (static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
          static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) *
         1000;
}

// A clock the test moves by hand.
class StepClock final : public RurereCurrentDateProvider {
 public:
  std::uint64_t systemTime() const override { return now.load(); }
  // Atomic, so the test may set the time while a reading on another thread loads it.
  mutable std::atomic<std::uint64_t> now{1'000'000};
};

// Readings the test scripts: energy from a list, failures on request.
struct ScriptedSystem {
  // Guards energy, which several threads consume at once in one test. failMemory is read without
  // it, so set that flag before recording starts.
  std::mutex mutex;
  bool failMemory = false;
  std::vector<std::uint64_t> energy;

  // The readers hold shared ownership of the script: it lives as long as they do, and the test can
  // still change it through its own pointer.
  static RurereMetricReaders readers(const std::shared_ptr<ScriptedSystem>& system) {
    RurereMetricReaders readers;
    // A failure is reported through the error argument, and the 0 returned with it is a
    // placeholder. The profiler has to look at the error, or a false reading of 0 bytes would
    // enter the series.
    readers.memoryFootprintBytes = [system](std::optional<platform::Error>* error) {
      if (system->failMemory) {
        *error = error_with_description(RurereError::kernel, "status is gone");
        return std::uint64_t{0};
      }
      return std::uint64_t{4096};
    };
    readers.cpuUsage = [](std::optional<platform::Error>*) { return std::optional<double>(12.5); };
    readers.cpuEnergyUsage = [system](std::optional<platform::Error>*) {
      const std::lock_guard lock(system->mutex);
      // A used-up or unset list gives no value and no error. Tests that script no energy therefore
      // get no energy series and no failure to account for.
      if (system->energy.empty()) return std::optional<std::uint64_t>();
      // Taking the value and removing it happen under one lock, so two threads can't be handed the
      // same reading.
      const std::uint64_t value = system->energy.front();
      system->energy.erase(system->energy.begin());
      return std::optional<std::uint64_t>(value);
    };
    return readers;
  }
};

std::shared_ptr<RurereMetricProfiler> scriptedProfiler(
    const std::shared_ptr<ScriptedSystem>& system,
    std::shared_ptr<const RurereCurrentDateProvider> clock =
        std::make_shared<RurereCurrentDateProvider>()) {
  return std::make_shared<RurereMetricProfiler>(
      ScriptedSystem::readers(system), std::make_shared<RurereDispatchFactory>(), std::move(clock));
}

using CapturedLog = rurere::testing::CollectedLog;

// A series that is missing counts as 0. The contains() check has to come first, since operator[]
// on a const json object must not be given an absent key.
std::size_t valuesIn(const nlohmann::json& serialized, const char* key) {
  return serialized.contains(key) ? serialized[key]["values"].size() : 0;
}

}  // namespace

TEST(RurereMetricProfilerTest, RealReadingsLandInTheirSeries) {
  // Burn some CPU on this thread first, so that its usage shows.
  const std::uint64_t start = cpuTimeNs();
  // volatile keeps the compiler from dropping the loop. The loop waits for 50 ms of CPU time, not
  // of wall time, so a busy machine makes it longer but doesn't weaken it.
  volatile std::uint64_t sink = 0;
  while (cpuTimeNs() - start < 50'000'000) sink = sink + 1;

  const auto profiler = std::make_shared<RurereMetricProfiler>();
  // The footprint is read before and after the sample, so the recorded value can be held against
  // both ends of any change in between.
  const std::uint64_t before = footprintFromProc();
  profiler->recordMetrics();
  const std::uint64_t after = footprintFromProc();
  const auto serialized = profiler->serializeBetween(0, UINT64_MAX);
  ASSERT_EQ(valuesIn(serialized, "memory_footprint"), 1u) << serialized.dump();
  EXPECT_EQ(serialized["memory_footprint"]["unit"], "byte");
  const auto bytes = serialized["memory_footprint"]["values"][0]["value"].get<std::uint64_t>();
  // Memory moves a little between the reads; 16 MiB is generous.
  constexpr std::uint64_t kSlack = 16u << 20;
  // The slack is added on the left instead of subtracted on the right because the values are
  // unsigned: with a footprint of 10 MiB, 10 - 16 would wrap to a huge number and the check would
  // fail.
  EXPECT_GE(bytes + kSlack, std::min(before, after));
  EXPECT_LE(bytes, std::max(before, after) + kSlack);
  ASSERT_EQ(valuesIn(serialized, "cpu_usage"), 1u);
  EXPECT_EQ(serialized["cpu_usage"]["unit"], "percent");
  EXPECT_GT(serialized["cpu_usage"]["values"][0]["value"].get<double>(), 0.0);
  // No per-process energy counter exists here: the series is not read.
  EXPECT_FALSE(serialized.contains("cpu_energy_usage"));
}

TEST(RurereMetricProfilerTest, EnergyIsTheDifferenceBetweenConsecutiveReadings) {
  const auto system = std::make_shared<ScriptedSystem>();
  // Four readings give two deltas: 1000 is the baseline, 1500 adds 500, 1400 is lower and becomes
  // the new baseline, and 1600 adds 200. Subtracting across the drop would wrap around in unsigned
  // arithmetic.
  system->energy = {1000, 1500, 1400, 1600};
  const auto profiler = scriptedProfiler(system);
  profiler->recordMetrics();
  EXPECT_FALSE(profiler->serializeBetween(0, UINT64_MAX).contains("cpu_energy_usage"))
      << "the first reading only sets the baseline";
  profiler->recordMetrics();
  // A counter that went back (reset) only sets a new baseline.
  profiler->recordMetrics();
  profiler->recordMetrics();
  const auto serialized = profiler->serializeBetween(0, UINT64_MAX);
  ASSERT_EQ(valuesIn(serialized, "cpu_energy_usage"), 2u) << serialized.dump();
  EXPECT_EQ(serialized["cpu_energy_usage"]["unit"], "nanojoule");
  EXPECT_EQ(serialized["cpu_energy_usage"]["values"][0]["value"], 500);
  EXPECT_EQ(serialized["cpu_energy_usage"]["values"][1]["value"], 200);
}

TEST(RurereMetricProfilerTest, EnergyReadFromTwoThreadsIsCountedOnce) {
  const auto system = std::make_shared<ScriptedSystem>();
  // There are 401 readings, 0 to 4000 in steps of 10: one for each of the 4 * 100 calls in the
  // threads and one for the last call after them. The list must not run out early, or the last
  // reading would not be 4000.
  for (std::uint64_t i = 0; i <= 400; ++i) system->energy.push_back(i * 10);
  // The profiler has to read the counter and update its baseline as one step. Suppose the baseline
  // is 10, one thread takes 20 and another takes 30 but stores first: that adds 20, then 20 looks
  // like a reset, and 40 adds another 20. The sum is 40 for a span of 30.
  const auto profiler = scriptedProfiler(system);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) profiler->recordMetrics();
    });
  }
  for (auto& thread : threads) thread.join();
  // With the threads joined, this call takes the final value, 4000, so the deltas have to add up
  // to 4000 - 0.
  profiler->recordMetrics();
  const auto serialized = profiler->serializeBetween(0, UINT64_MAX);
  std::uint64_t total = 0;
  for (const auto& value : serialized["cpu_energy_usage"]["values"])
    total += value["value"].get<std::uint64_t>();
  EXPECT_EQ(total, 4000u) << "every unit between the first and last reading, once";
}

TEST(RurereMetricProfilerTest, SerialisesOnlyReadingsInsideTheWindow) {
  const auto system = std::make_shared<ScriptedSystem>();
  const auto clock = std::make_shared<StepClock>();
  const auto profiler = scriptedProfiler(system, clock);
  for (const std::uint64_t at : {100u, 200u, 300u, 400u}) {
    clock->now = at;
    profiler->recordMetrics();
  }
  struct Case {
    std::uint64_t start, end;
    std::vector<std::string> elapsed;
  };
  // Elapsed times count from the start of the window, not from the first reading, and are sent as
  // strings. In the window 150..350 the readings at 200 and 300 become "50" and "150".
  const Case cases[] = {
      {200, 300, {"0", "100"}},   // both ends included
      {150, 350, {"50", "150"}},  // inside
      {0, 1000, {"100", "200", "300", "400"}},
      {401, 1000, {}},  // after every reading
      {201, 299, {}},   // between two readings
  };
  for (const auto& c : cases) {
    const auto serialized = profiler->serializeBetween(c.start, c.end);
    // A window without readings must give an empty object: neither null nor series with empty
    // value lists.
    if (c.elapsed.empty()) {
      EXPECT_TRUE(serialized.is_object() && serialized.empty()) << serialized.dump();
      continue;
    }
    std::vector<std::string> elapsed;
    for (const auto& value : serialized["memory_footprint"]["values"]) {
      elapsed.push_back(value["elapsed_since_start_ns"].get<std::string>());
      EXPECT_EQ(value["value"], 4096);
    }
    EXPECT_EQ(elapsed, c.elapsed) << c.start << ".." << c.end;
    // The CPU series was stamped by the same clock, so the same window must leave the same number
    // of values in it.
    EXPECT_EQ(valuesIn(serialized, "cpu_usage"), c.elapsed.size());
    EXPECT_EQ(serialized["cpu_usage"]["values"][0]["value"], 12.5);
  }
}

TEST(RurereMetricProfilerTest, AFailingReadingIsLoggedAndSkipped) {
  const auto log = std::make_shared<CapturedLog>();
  // The log settings are shared by the whole process. They are saved here and put back below, so
  // that later tests don't inherit the debug level or this collector.
  const bool wasDebug = RurereLog::isDebug();
  const auto level = RurereLog::diagnosticLevel();
  RurereLog::configure(true, RurereEventLevel::debug);
  RurereLog::setLogOutput(log);

  const auto system = std::make_shared<ScriptedSystem>();
  system->failMemory = true;
  const auto profiler = scriptedProfiler(system);
  profiler->recordMetrics();

  RurereLog::setLogOutput(nullptr);
  RurereLog::configure(wasDebug, level);
  EXPECT_TRUE(log->contains("Failed to read memory footprint: "));
  EXPECT_TRUE(log->contains("Recording profiling metrics sample"));
  const auto serialized = profiler->serializeBetween(0, UINT64_MAX);
  EXPECT_FALSE(serialized.contains("memory_footprint"));
  EXPECT_EQ(valuesIn(serialized, "cpu_usage"), 1u) << "the other series are still read";
}

TEST(RurereMetricProfilerTest, TheTimerReadsUntilStopped) {
  const auto profiler = std::make_shared<RurereMetricProfiler>();
  profiler->start();
  // Three readings show that the timer repeats; a timer that fired once would leave this wait to
  // run out.
  ASSERT_TRUE(pexamo::test::waitUntil([&] {
    return valuesIn(profiler->serializeBetween(0, UINT64_MAX), "memory_footprint") >= 3;
  }));
  profiler->stop();
  const std::size_t atStop =
      valuesIn(profiler->serializeBetween(0, UINT64_MAX), "memory_footprint");

  // Another profiler's readings show that several periods went by.
  auto clock = std::make_shared<RurereMetricProfiler>();
  clock->start();
  // Four readings span three periods. If the first profiler's timer were still running, it would
  // have gained about three readings in that time, more than the one allowed below.
  ASSERT_TRUE(pexamo::test::waitUntil(
      [&] { return valuesIn(clock->serializeBetween(0, UINT64_MAX), "memory_footprint") >= 4; }));
  // A reading already under way when stop() came may still land.
  EXPECT_LE(valuesIn(profiler->serializeBetween(0, UINT64_MAX), "memory_footprint"), atStop + 1);

  // Releasing a running profiler stops its timer; a tick already queued
  // finds nothing to record. A tick under way holds the profiler until its
  // reading is done, so the last owner may be that tick, for a moment.
  const std::weak_ptr<RurereMetricProfiler> released = clock;
  clock.reset();
  EXPECT_TRUE(pexamo::test::waitUntil([&] { return released.expired(); }, std::chrono::seconds(5)));
}

}  // namespace rurere
