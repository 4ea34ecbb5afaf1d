/*
 * Carries a sampling decision from one process run to the next as two stored rates. At launch the
 * rates are read back, a tracer is built around a forwarding hub and parked in a mutex-guarded
 * slot. When the SDK starts, the tracer is taken out of the slot, the forwarding hub is pointed at
 * the real one and the tracer is finished. Fresh sampling decisions then rewrite or remove the
 * stored rates for the following launch. The launch start has to run before the SDK start, or
 * there is no tracer to finish.
 */
#include "telemetry/rurere/performance/profiling/launch_profiling.h"

#include <atomic>
#include <mutex>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/tracer_hub.h"
#include "telemetry/rurere/performance/tracer_profiling.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "telemetry/rurere/store/launch_profile_config.h"

namespace rurere {

namespace {

constexpr const char* kTracesKey = "traces";
constexpr const char* kProfilesKey = "profiles";

std::atomic<bool>& tracingAppLaunch() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The launch state is never destroyed at exit: the SDK's queue may still be
// ending the launch profile while static objects are torn down.
std::mutex& launchMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
// Read and written only under launchMutex(); an empty pointer means that no launch profile is
// running.
std::shared_ptr<RurereTracer>& launchTracerSlot() {
  static auto* const slot = new std::shared_ptr<RurereTracer>;
  return *slot;
}

// The launch tracer's hub: nothing until the SDK start names the real hub,
// then everything goes to it (held weakly, so the launch does not keep a hub
// alive).
class LaunchHub final : public RurereTracerHub {
 public:
  void setTarget(const std::shared_ptr<RurereTracerHub>& hub) {
    const std::lock_guard lock(mutex_);
    target_ = hub;
  }
  void captureTransaction(
      const std::shared_ptr<RurereTransaction>& transaction,
      const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& items) override {
    // With no target set, or with the target already destroyed, the transaction is dropped without
    // a log entry.
    if (const auto hub = target()) hub->captureTransaction(transaction, items);
  }
  void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>& span) override {
    if (const auto hub = target()) hub->clearScopeSpanIfCurrent(span);
  }
  std::shared_ptr<const RurereOptions> options() const override {
    const auto hub = target();
    return hub ? hub->options() : nullptr;
  }
  std::optional<std::string> scopeUserSegment() const override {
    const auto hub = target();
    return hub ? hub->scopeUserSegment() : std::nullopt;
  }
  std::optional<std::string> scopeReplayId() const override {
    const auto hub = target();
    return hub ? hub->scopeReplayId() : std::nullopt;
  }

 private:
  // Returns an owning pointer and releases the mutex before the caller uses it. The real hub is
  // therefore never called with mutex_ held, and it stays alive for the length of that call.
  std::shared_ptr<RurereTracerHub> target() const {
    const std::lock_guard lock(mutex_);
    return target_.lock();
  }
  mutable std::mutex mutex_;
  std::weak_ptr<RurereTracerHub> target_;
};

// This heap-held pointer is the lasting owner of the hub. The launch tracer is given only a weak
// pointer to it, so without this owner the tracer would lose its hub at once.
const std::shared_ptr<LaunchHub>& launchHub() {
  static const auto* const hub = new std::shared_ptr<LaunchHub>(std::make_shared<LaunchHub>());
  return *hub;
}

std::optional<double> rate(const platform::ValueDictionary& config, const char* key) {
  const auto* value = config.find(key);
  return value ? value->doubleValue() : std::nullopt;
}

}  // namespace

bool is_tracing_app_launch() {
  return tracingAppLaunch().load();
}

void start_launch_profile() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool exists = launch_profile_config_exists();
    // Set from the existence of the configuration alone, before it is parsed. The flag therefore
    // stays true when a rate turns out to be missing and no tracer is started.
    tracingAppLaunch().store(exists);
    if (!exists) return;
    const auto config = launch_profile_config_read();
    const auto profiles = config ? rate(*config, kProfilesKey) : std::nullopt;
    const auto traces = config ? rate(*config, kTracesKey) : std::nullopt;
    // Only the presence of both rates is tested, not their size: a stored 0.0 still counts as
    // present.
    if (!profiles || !traces) {
      RURERE_LOG_DEBUG("Received a nil configured launch sample rate, will not trace or profile.");
      return;
    }
    // This runs before the SDK starts and links its own profiling; without
    // a link in place the launch tracer would not profile.
    if (!tracer_profiling()) set_tracer_profiling(std::make_shared<RurereTracerProfilingImpl>());
    RURERE_LOG_INFO("Starting app launch profile at " + std::to_string(absolute_time_ns()) + ".");
    // The sampling was decided when the configuration was written, so the decision is fixed to yes
    // here and no random number is drawn. The stored rates only travel along as the rates behind
    // that decision.
    RurereTransactionContext context("launch", RurereTransactionNameSource::custom, "app.lifecycle",
                                     "auto.app.start.profile", RurereSampleDecision::yes);
    context.setSampleRate(traces);
    auto configuration = RurereTracerConfiguration::defaultConfiguration();
    configuration.profilesSamplerDecision =
        std::make_shared<const RurereSamplerDecision>(RurereSampleDecision::yes, profiles);
    auto tracer =
        RurereTracer::make(context, std::weak_ptr<RurereTracerHub>(launchHub()), configuration);
    // Taken only to publish the finished tracer, so launch_tracer() does not wait while the tracer
    // is being built.
    const std::lock_guard lock(launchMutex());
    launchTracerSlot() = std::move(tracer);
  });
}

// Hands out a shared copy, so a caller's tracer stays valid even if stop_launch_profile() empties
// the slot right afterwards.
std::shared_ptr<RurereTracer> launch_tracer() {
  const std::lock_guard lock(launchMutex());
  return launchTracerSlot();
}

void stop_launch_profile(const std::shared_ptr<RurereTracerHub>& hub) {
  std::shared_ptr<RurereTracer> tracer;
  {
    const std::lock_guard lock(launchMutex());
    // Taking the tracer out under the lock lets just one of several concurrent callers finish it;
    // the others find the slot empty and return. finish() itself runs after the lock is released.
    tracer = std::move(launchTracerSlot());
    launchTracerSlot() = nullptr;
  }
  if (!tracer) {
    RURERE_LOG_DEBUG("No launch tracer present to stop.");
    return;
  }
  // Must come before finish(): until a target is set, the forwarding hub discards whatever is
  // captured through it.
  launchHub()->setTarget(hub);
  RURERE_LOG_DEBUG("Finishing launch tracer.");
  tracer->finish();
}

// Decides in three stages, each of which can end with an empty decision: the options, the trace
// sampling, then the profile sampling. Both optional decisions are filled exactly when
// shouldProfile is true, which configure_launch_profiling() relies on when it dereferences them.
RurereLaunchProfileDecision should_profile_next_launch(const RurereOptions& options,
                                                       RurereRandomProtocol& random) {
  if (!options.enableAppLaunchProfiling || !options.enableTracing()) {
    RURERE_LOG_DEBUG(
        "Won't profile next launch due to specified options configuration: "
        "options.enableAppLaunchProfiling: " +
        std::to_string(options.enableAppLaunchProfiling ? 1 : 0) +
        "; options.enableTracing: " + std::to_string(options.enableTracing() ? 1 : 0));
    return {};
  }
  auto context = std::make_shared<RurereTransactionContext>("app.launch", "profile");
  // Set before the sampling context is built, so the sampling calls below see a context marked as
  // belonging to the next launch.
  context->setForNextAppLaunch(true);
  const auto samplingContext = std::make_shared<RurereSamplingContext>(context);
  const auto traces = sample_trace_decision(samplingContext, options, random);
  if (traces.decision() != RurereSampleDecision::yes) {
    RURERE_LOG_DEBUG("Sampling out the launch trace.");
    return {};
  }
  // The profile is sampled only after the trace was accepted, and it receives the trace decision
  // as input. A launch profile without a launch trace is therefore never chosen.
  const auto profiles = sample_profile_decision(samplingContext, traces, options, random);
  if (profiles.decision() != RurereSampleDecision::yes) {
    RURERE_LOG_DEBUG("Sampling out the launch profile.");
    return {};
  }
  RURERE_LOG_DEBUG("Will profile the next launch.");
  return {true, traces, profiles};
}

void configure_launch_profiling(const RurereOptions& options, RurereRandomProtocol& random) {
  const auto decision = should_profile_next_launch(options, random);
  if (!decision.shouldProfile) {
    // Removing the file clears an earlier yes; otherwise the next launch would still be profiled
    // on outdated rates.
    launch_profile_config_remove();
    return;
  }
  platform::ValueDictionary config;
  // A decision without a rate is stored as 0.0 rather than left out, because
  // start_launch_profile() refuses to start when either key is missing.
  config[kTracesKey] = platform::Value(decision.tracesDecision->sampleRate().value_or(0.0));
  config[kProfilesKey] = platform::Value(decision.profilesDecision->sampleRate().value_or(0.0));
  launch_profile_config_write(config);
}

void manage_launch_profile_on_sdk_start(const RurereOptions& options,
                                        const std::shared_ptr<RurereTracerHub>& hub,
                                        RurereRandomProtocol& random) {
  RURERE_LOG_DEBUG(
      "Stopping launch profile in RurereSDK.start because there will be no automatic trace to "
      "attach it to.");
  stop_launch_profile(hub);
  // What is written here cannot affect the current launch once start_launch_profile() has run,
  // since that function reads the configuration once per process.
  configure_launch_profiling(options, random);
}

}  // namespace rurere
