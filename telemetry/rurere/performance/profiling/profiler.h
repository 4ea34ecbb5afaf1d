// RurereProfiler: one profiling run (stack sampling into a profile state,
// metric readings, and in transaction mode a 30 s timeout), plus the
// process-wide state around it: the legacy run shared by all profiled
// transactions, the tracer-to-profiler links, and the RurereTracerProfiling
// implementation that tracers reach. All functions here are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/performance/profiling/metric_profiler.h"
#include "telemetry/rurere/performance/profiling/profile_payload.h"
#include "telemetry/rurere/performance/profiling/profiler_state.h"
#include "telemetry/rurere/performance/profiling/sampling_profiler.h"
#include "telemetry/rurere/performance/tracer_profiling.h"

namespace rurere {

class RurereTracerHub;

enum class RurereProfilerTruncationReason : int { normal = 0, timeout = 1, backgrounded = 2 };
enum class RurereProfilerMode : int { transaction = 0, continuous = 1 };

inline constexpr double kRurereProfilerTimeoutSeconds = 30.0;

// A running stack sampler as a profiler sees it.
class RurereProfilerSampler {
 public:
  virtual ~RurereProfilerSampler() = default;
  virtual void stop() = 0;
  virtual bool isSampling() const = 0;
};

// Where a profiler gets its parts. The defaults sample all threads at 101 Hz,
// read metrics every 100 ms and arm the timeout on the main run loop; tests
// replace them to drive samples and the timeout by hand.
struct RurereProfilerEnvironment {
  // Starts sampling into the callback; nullptr when sampling cannot start.
  std::function<std::unique_ptr<RurereProfilerSampler>(profiling::SampleCallback)> startSampler;
  std::function<std::shared_ptr<RurereMetricProfiler>()> makeMetricProfiler;
  // Arms a one-shot timeout; the returned function cancels it (safe to call
  // from inside `fire` and more than once).
  std::function<std::function<void()>(double seconds, std::function<void()> fire)> scheduleTimeout;

  static RurereProfilerEnvironment defaults();
};

// Replaces the environment of profilers started from now on; an empty
// function in it falls back to the default one.
void set_profiler_environment(RurereProfilerEnvironment environment);

class RurereProfiler final : public std::enable_shared_from_this<RurereProfiler> {
 public:
  // Created and started in one step; in transaction mode the timeout is armed.
  static std::shared_ptr<RurereProfiler> make(RurereProfilerMode mode);
  ~RurereProfiler();
  RurereProfiler(const RurereProfiler&) = delete;
  RurereProfiler& operator=(const RurereProfiler&) = delete;

  bool isRunning() const;
  const RurereId& profilerId() const { return profilerId_; }
  std::shared_ptr<RurereProfilerState> state() const;
  RurereProfilerTruncationReason truncationReason() const;
  std::shared_ptr<RurereMetricProfiler> metricProfiler() const;

  void timeoutAbort();
  void backgroundAbort();
  void stopForReason(RurereProfilerTruncationReason reason);

  struct Key {};
  RurereProfiler(Key, RurereProfilerEnvironment environment);

 private:
  void start();
  void scheduleTimeoutTimer();
  void abortFor(RurereProfilerTruncationReason reason, const char* why);

  const RurereProfilerEnvironment environment_;
  const RurereId profilerId_;
  mutable std::mutex mutex_;
  std::unique_ptr<RurereProfilerSampler> sampler_;
  std::function<void()> cancelTimeout_;
  std::shared_ptr<RurereProfilerState> state_;
  RurereProfilerTruncationReason truncationReason_ = RurereProfilerTruncationReason::normal;
  std::shared_ptr<RurereMetricProfiler> metricProfiler_;
};

// The run shared by every transaction that wants a profile.
class RurereLegacyProfiler final {
 public:
  static bool startWithTracer(const RurereId& tracerId);
  static bool isCurrentlyProfiling();
  static void recordMetrics();
  // The slot's profiler (running or stopped), for inspection.
  static std::shared_ptr<RurereProfiler> current();
};

// A run not bound to transactions; nothing sends its data.
class RurereContinuousProfiler final {
 public:
  static void start();
  static void stop();
  static bool isCurrentlyProfiling();
};

void track_profiler_for_tracer(const std::shared_ptr<RurereProfiler>& profiler,
                               const RurereId& tracerId);
void discard_profiler_for_tracer(const RurereId& tracerId);
// Releases the link; the last link of a running profiler stops it (normal).
std::shared_ptr<RurereProfiler> profiler_for_finished_tracer(const RurereId& tracerId);

// The payload of the run that covered `tracerId` over [start, end]; none
// without a linked profiler or enough samples.
std::optional<nlohmann::json> collect_profile_payload(std::uint64_t start, std::uint64_t end,
                                                      const RurereId& tracerId,
                                                      const RurereProfilePayloadContext& context);

// The tracers' view of profiling. Install it with
// set_tracer_profiling(std::make_shared<RurereTracerProfilingImpl>(...)).
class RurereTracerProfilingImpl final : public RurereTracerProfiling {
 public:
  // `recordLostProfile` counts profiles dropped for lack of samples;
  // `debugImages` gives the serialised images for the payload (by default
  // the loaded images of the dependency container's provider).
  explicit RurereTracerProfilingImpl(std::function<void()> recordLostProfile = {},
                                     std::function<nlohmann::json()> debugImages = {});

  bool isTracingAppLaunch() const override;
  bool startWithTracer(const RurereId& internalId) override;
  void recordMetrics() override;
  void discardProfilerForTracer(const RurereId& internalId) override;
  std::shared_ptr<const RurereEnvelopeItem> profileEnvelopeItemForTransaction(
      const RurereTransaction& transaction, RurereDate startTimestamp) override;

 private:
  const std::function<void()> recordLostProfile_;
  const std::function<nlohmann::json()> debugImages_;
};

}  // namespace rurere
