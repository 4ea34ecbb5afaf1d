// The profiling side as a tracer sees it: the profiler link keyed by the
// tracer's internal id, the app-launch flag, metrics recording and the
// "profile" envelope item. The profilers install their implementation with
// set_tracer_profiling(); without one no tracer profiles. Implementations
// must be callable from any thread.
#pragma once

#include <memory>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/rurere_id.h"

namespace rurere {

class RurereEnvelopeItem;
class RurereTransaction;

class RurereTracerProfiling {
 public:
  virtual ~RurereTracerProfiling() = default;
  // Whether the launch of this process is being profiled.
  virtual bool isTracingAppLaunch() const = 0;
  // Links a profiler to the tracer's internal id; false when none started.
  virtual bool startWithTracer(const RurereId& internalId) = 0;
  virtual void recordMetrics() = 0;
  // Drops the link of a tracer that goes away.
  virtual void discardProfilerForTracer(const RurereId& internalId) = 0;
  // The "profile" item of a finished transaction, or nullptr.
  virtual std::shared_ptr<const RurereEnvelopeItem> profileEnvelopeItemForTransaction(
      const RurereTransaction& transaction, RurereDate startTimestamp) = 0;
};

// nullptr removes it.
void set_tracer_profiling(std::shared_ptr<RurereTracerProfiling> profiling);
std::shared_ptr<RurereTracerProfiling> tracer_profiling();

}  // namespace rurere
