/*
 * Samples process metrics on a repeating timer and turns them into JSON for a requested time span.
 * Each tick calls the configured readers, stamps the values and appends them to one list per
 * metric; serialising copies the lists and filters the copies. Three mutexes split the shared
 * state: one for the timer, one for the lists and one for the energy baseline. Starting again or
 * stopping leaves the lists as they are.
 */
#include "telemetry/rurere/performance/profiling/metric_profiler.h"

#include <charconv>
#include <string>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/device/system_wrapper.h"

namespace rurere {
namespace {

// The largest 64-bit value has 20 digits, so 24 bytes always suffice. to_chars writes no
// terminator, so the string is built from the end pointer it returns.
std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void appendSeries(nlohmann::json& result, const char* key, const char* unit,
                  const std::vector<RurereMetricReading>& readings, std::uint64_t start,
                  std::uint64_t end) {
  if (readings.empty()) return;
  nlohmann::json values = nlohmann::json::array();
  for (const auto& reading : readings) {
    // Both ends are inclusive, and the check also keeps the unsigned subtraction below from
    // wrapping. With start 1000 and end 2000, stamps 900, 1000 and 2000 yield "0" and "1000"; 900
    // is skipped.
    if (reading.absoluteTimestamp < start || reading.absoluteTimestamp > end) continue;
    values.push_back({{"elapsed_since_start_ns", decimal(reading.absoluteTimestamp - start)},
                      {"value", reading.value}});
  }
  // Also leaves the key out when readings exist but none falls inside the window.
  if (!values.empty()) result[key] = {{"unit", unit}, {"values", std::move(values)}};
}

}  // namespace

RurereMetricReaders RurereMetricReaders::fromSystemWrapper(
    std::shared_ptr<RurereSystemWrapper> systemWrapper) {
  RurereMetricReaders readers;
  // Each lambda holds its own shared reference, so the system wrapper lives as long as any copy of
  // the readers.
  readers.memoryFootprintBytes = [systemWrapper](std::optional<platform::Error>* error) {
    return systemWrapper->memoryFootprintBytes(error);
  };
  readers.cpuUsage = [systemWrapper](std::optional<platform::Error>* error) {
    const auto usage = systemWrapper->cpuUsageWithError(error);
    return usage ? std::optional<double>(*usage) : std::nullopt;
  };
  return readers;
}

RurereMetricProfiler::RurereMetricProfiler()
    : RurereMetricProfiler(RurereMetricReaders::fromSystemWrapper(
                               RurereDependencyContainer::sharedInstance()->systemWrapper()),
                           RurereDependencyContainer::sharedInstance()->dispatchFactory(),
                           RurereDependencyContainer::sharedInstance()->dateProvider()) {}

RurereMetricProfiler::RurereMetricProfiler(
    RurereMetricReaders readers, std::shared_ptr<RurereDispatchFactory> dispatchFactory,
    std::shared_ptr<const RurereCurrentDateProvider> dateProvider)
    : readers_(std::move(readers)),
      dispatchFactory_(std::move(dispatchFactory)),
      dateProvider_(std::move(dateProvider)) {}

RurereMetricProfiler::~RurereMetricProfiler() {
  // The timer handler may hold the last reference for the length of a tick, so this can run on the
  // timer's queue. stop() holds no lock while it cancels.
  stop();
}

void RurereMetricProfiler::start() {
  // If no shared_ptr owns the profiler, this weak pointer is empty and every tick does nothing.
  const std::weak_ptr<RurereMetricProfiler> weakSelf = weak_from_this();
  auto source = dispatchFactory_->sourceWithInterval(
      kRurereMetricProfilerIntervalNs, kRurereMetricProfilerLeewayNs,
      kRurereMetricProfilerQueueName, platform::dispatch::QueueKind::concurrent, [weakSelf] {
        if (const auto self = weakSelf.lock()) self->recordMetrics();
      });
  std::shared_ptr<RurereDispatchSourceWrapper> replaced;
  {
    const std::lock_guard lock(sourceMutex_);
    // A second start() swaps in the new timer and cancels the old one, so repeated calls do not
    // leave several timers running. The cancel happens outside the lock.
    replaced = std::exchange(dispatchSource_, std::move(source));
  }
  if (replaced) replaced->cancel();
}

void RurereMetricProfiler::stop() {
  std::shared_ptr<RurereDispatchSourceWrapper> source;
  {
    const std::lock_guard lock(sourceMutex_);
    // Emptying the member makes a repeated stop(), including the one from the destructor, a no-op.
    source = std::exchange(dispatchSource_, nullptr);
  }
  if (source) source->cancel();
}

void RurereMetricProfiler::recordMetrics() {
  RURERE_LOG_DEBUG("Recording profiling metrics sample");
  recordCPUsage();
  recordMemoryFootprint();
  recordEnergyUsageEstimate();
}

RurereMetricReading RurereMetricProfiler::metricReadingForValue(nlohmann::json value) const {
  // The stamp is taken after the reader has returned and before lock_ is acquired. Two threads
  // recording at once may therefore append slightly out of time order, and serializeBetween() does
  // not sort.
  return {std::move(value), dateProvider_->systemTime()};
}

void RurereMetricProfiler::recordCPUsage() {
  if (!readers_.cpuUsage) return;
  std::optional<platform::Error> error;
  // The reader runs without lock_, so a slow reading does not hold up serialising or the other
  // series.
  const auto usage = readers_.cpuUsage(&error);
  if (error) {
    RURERE_LOG_ERROR("Failed to read CPU usages: " + error->description());
    return;
  }
  if (!usage) return;
  auto reading = metricReadingForValue(*usage);
  const std::lock_guard lock(lock_);
  cpuUsage_.push_back(std::move(reading));
}

void RurereMetricProfiler::recordMemoryFootprint() {
  if (!readers_.memoryFootprintBytes) return;
  std::optional<platform::Error> error;
  const std::uint64_t bytes = readers_.memoryFootprintBytes(&error);
  if (error) {
    RURERE_LOG_ERROR("Failed to read memory footprint: " + error->description());
    return;
  }
  auto reading = metricReadingForValue(bytes);
  const std::lock_guard lock(lock_);
  memoryFootprint_.push_back(std::move(reading));
}

// Turns a cumulative counter into differences. Counter values 1000, 1500, 200 and 260 store
// nothing, 500, nothing (200 becomes the new baseline) and 60. The locks are taken in the order
// energyMutex_, then lock_; keep that order in new code to avoid a deadlock.
void RurereMetricProfiler::recordEnergyUsageEstimate() {
  if (!readers_.cpuEnergyUsage) return;
  const std::lock_guard energyLock(energyMutex_);
  std::optional<platform::Error> error;
  const auto current = readers_.cpuEnergyUsage(&error);
  if (error) {
    RURERE_LOG_ERROR("Failed to read CPU energy usage: " + error->description());
    // The baseline is kept when a read fails, so the next successful difference also covers the
    // energy used during the gap.
    return;
  }
  if (!current) return;
  const auto previous = std::exchange(previousEnergyReading_, *current);
  if (!previous) return;
  // A counter that went backwards was reset: the new value is only a baseline.
  if (*current < *previous) return;
  auto reading = metricReadingForValue(*current - *previous);
  const std::lock_guard lock(lock_);
  cpuEnergyUsage_.push_back(std::move(reading));
}

nlohmann::json RurereMetricProfiler::serializeBetween(std::uint64_t start,
                                                      std::uint64_t end) const {
  std::vector<RurereMetricReading> cpuUsage;
  std::vector<RurereMetricReading> memoryFootprint;
  std::vector<RurereMetricReading> cpuEnergyUsage;
  {
    // The lists are copied so that building the JSON does not block the timer. All three copies
    // come from one locked moment, though a tick in progress may have stored only some of its
    // series.
    const std::lock_guard lock(lock_);
    cpuUsage = cpuUsage_;
    memoryFootprint = memoryFootprint_;
    cpuEnergyUsage = cpuEnergyUsage_;
  }
  nlohmann::json result = nlohmann::json::object();
  appendSeries(result, "memory_footprint", "byte", memoryFootprint, start, end);
  appendSeries(result, "cpu_energy_usage", "nanojoule", cpuEnergyUsage, start, end);
  appendSeries(result, "cpu_usage", "percent", cpuUsage, start, end);
  return result;
}

}  // namespace rurere
