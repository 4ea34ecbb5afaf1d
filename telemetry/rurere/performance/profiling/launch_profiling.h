// App-launch profiling: a configuration file written at one SDK start makes
// the next launch start a "launch" transaction with a profile before the
// app's own code runs. Functions are thread-safe; the flag is set once per
// process by start_launch_profile().
#pragma once

#include <memory>
#include <optional>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/performance/sampling.h"

namespace rurere {

class RurereTracer;
class RurereTracerHub;

// Whether a launch configuration existed when start_launch_profile() ran.
bool is_tracing_app_launch();

// Reads the configuration; with both rates present starts the launch tracer
// (which links the shared profiler). Runs once per process; later calls do
// nothing.
void start_launch_profile();
// The launch tracer, while one exists.
std::shared_ptr<RurereTracer> launch_tracer();
// Finishes the launch tracer (if any) into `hub` and forgets it. The launch
// transaction starts before any hub exists; it is captured by the hub given
// here.
void stop_launch_profile(const std::shared_ptr<RurereTracerHub>& hub);

struct RurereLaunchProfileDecision {
  bool shouldProfile = false;
  std::optional<RurereSamplerDecision> tracesDecision;
  std::optional<RurereSamplerDecision> profilesDecision;
};

RurereLaunchProfileDecision should_profile_next_launch(const RurereOptions& options,
                                                       RurereRandomProtocol& random);
// Writes {"traces", "profiles"} when the next launch is to be profiled, else
// removes the file. Synchronous; the SDK start runs it on its own queue.
void configure_launch_profiling(const RurereOptions& options, RurereRandomProtocol& random);
// At SDK start: ends the launch transaction, then prepares the next launch.
void manage_launch_profile_on_sdk_start(const RurereOptions& options,
                                        const std::shared_ptr<RurereTracerHub>& hub,
                                        RurereRandomProtocol& random);

}  // namespace rurere
