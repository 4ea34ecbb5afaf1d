// Process metrics taken every 100 ms while a profile runs: memory
// footprint, CPU usage and CPU energy, kept with their raw uptime stamps
// and serialised for a time window.
//
// RurereMetricProfiler must be owned by a std::shared_ptr (start() keeps a
// weak reference in its timer, so a released profiler takes no further
// readings). Every member is thread-safe: the timer records on its own
// queue while transactions record from theirs. Releasing it stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"

namespace rurere {

class RurereSystemWrapper;

// Where the readings come from. A reader that is not set is not read at all;
// a reader that fails sets the error.
struct RurereMetricReaders {
  std::function<std::uint64_t(std::optional<platform::Error>*)> memoryFootprintBytes;
  std::function<std::optional<double>(std::optional<platform::Error>*)> cpuUsage;
  // The cumulative energy counter.
  std::function<std::optional<std::uint64_t>(std::optional<platform::Error>*)> cpuEnergyUsage;

  // Memory and CPU from the system wrapper. This system has no per-process
  // energy counter (the wrapper's read always fails), so energy is left
  // unset rather than logging a failure ten times a second.
  static RurereMetricReaders fromSystemWrapper(std::shared_ptr<RurereSystemWrapper> systemWrapper);
};

struct RurereMetricReading {
  // A JSON number: bytes, percent or nanojoules by series.
  nlohmann::json value;
  // systemTime() of the date provider when the reading was stored.
  std::uint64_t absoluteTimestamp = 0;
};

inline constexpr const char* kRurereMetricProfilerQueueName = "do.vododi.metric-profiler";
inline constexpr std::uint64_t kRurereMetricProfilerIntervalNs = 100'000'000;
inline constexpr std::uint64_t kRurereMetricProfilerLeewayNs = 50'000'000;

class RurereMetricProfiler final : public std::enable_shared_from_this<RurereMetricProfiler> {
 public:
  // The dependency container's system wrapper, dispatch factory and date
  // provider.
  RurereMetricProfiler();
  RurereMetricProfiler(RurereMetricReaders readers,
                       std::shared_ptr<RurereDispatchFactory> dispatchFactory,
                       std::shared_ptr<const RurereCurrentDateProvider> dateProvider);
  ~RurereMetricProfiler();
  RurereMetricProfiler(const RurereMetricProfiler&) = delete;
  RurereMetricProfiler& operator=(const RurereMetricProfiler&) = delete;

  // Takes a reading now and then every 100 ms on its own queue.
  void start();
  // Ends the timer; stored readings remain.
  void stop();
  // One reading of each series now. A failing series logs its error and is
  // skipped; the first energy reading only sets the baseline.
  void recordMetrics();
  // Series key -> {"unit", "values": [{"elapsed_since_start_ns", "value"}]}
  // for readings with start <= stamp <= end; series without one are left
  // out, so the result may be an empty object.
  nlohmann::json serializeBetween(std::uint64_t start, std::uint64_t end) const;
  RurereMetricReading metricReadingForValue(nlohmann::json value) const;

 private:
  void recordCPUsage();
  void recordMemoryFootprint();
  void recordEnergyUsageEstimate();

  const RurereMetricReaders readers_;
  const std::shared_ptr<RurereDispatchFactory> dispatchFactory_;
  const std::shared_ptr<const RurereCurrentDateProvider> dateProvider_;

  std::mutex sourceMutex_;
  std::shared_ptr<RurereDispatchSourceWrapper> dispatchSource_;

  mutable std::mutex lock_;
  std::vector<RurereMetricReading> cpuUsage_;
  std::vector<RurereMetricReading> memoryFootprint_;
  std::vector<RurereMetricReading> cpuEnergyUsage_;

  // Held across reading the counter and replacing the baseline, so that
  // readings from two threads count each unit of energy once.
  std::mutex energyMutex_;
  std::optional<std::uint64_t> previousEnergyReading_;
};

}  // namespace rurere
