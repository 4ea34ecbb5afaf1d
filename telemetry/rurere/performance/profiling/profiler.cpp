/*
 * Runs stack sampling and metric readings, shares one run among overlapping transactions and
 * builds the profile envelope item when a transaction finishes. A tracer that starts either joins
 * the running legacy profiler or causes a new one to be made, and is then linked to it by id. When
 * the tracer finishes or is discarded its link is removed, and the last link to go stops a run
 * that is still going. The finished tracer's profiler then supplies the samples, metrics and
 * truncation reason for the payload. Slots and links are process-wide state under separate
 * mutexes, and samplers of linked runs are stopped only after the links mutex is released.
 */
#include "telemetry/rurere/performance/profiling/profiler.h"

#include <pthread.h>

#include <map>
#include <new>
#include <string>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/core/timer_factory.h"
#include "telemetry/rurere/performance/profiling/launch_profiling.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

namespace {

// Adapts profiling::SamplingProfiler to the interface a profiler sees. Sampling begins in the
// constructor, so the callback must be ready to take samples before the object is handed back.
class SamplingProfilerSampler final : public RurereProfilerSampler {
 public:
  explicit SamplingProfilerSampler(profiling::SampleCallback callback)
      : profiler_(std::move(callback), profiling::kProfilerFrequencyHz) {
    profiler_.start_sampling();
  }
  void stop() override { profiler_.stop_sampling(); }
  bool isSampling() const override { return profiler_.is_sampling(); }

 private:
  profiling::SamplingProfiler profiler_;
};

// The slots below are never destroyed: tracers, timers and the sampler's
// owners still reach them from other threads while the process exits.
std::mutex& environmentMutex() {
  static std::mutex mutex;
  return mutex;
}
RurereProfilerEnvironment& environmentSlot() {
  static platform::NoDestructor<RurereProfilerEnvironment> environment;
  return environment.get();
}

// Copies the installed environment under its mutex and fills the gaps afterwards. Each empty
// function is replaced on its own, so an environment that sets only scheduleTimeout still gets the
// default sampler and metric profiler.
RurereProfilerEnvironment currentEnvironment() {
  RurereProfilerEnvironment environment;
  {
    const std::lock_guard lock(environmentMutex());
    environment = environmentSlot();
  }
  auto defaults = RurereProfilerEnvironment::defaults();
  if (!environment.startSampler) environment.startSampler = std::move(defaults.startSampler);
  if (!environment.makeMetricProfiler)
    environment.makeMetricProfiler = std::move(defaults.makeMetricProfiler);
  if (!environment.scheduleTimeout)
    environment.scheduleTimeout = std::move(defaults.scheduleTimeout);
  return environment;
}

// Legacy slot, continuous slot and the tracer links each have their own
// mutex; the legacy mutex may be held while the links mutex is taken, never
// the other way round.
std::mutex& legacyMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<RurereProfiler>& legacySlot() {
  static platform::NoDestructor<std::shared_ptr<RurereProfiler>> slot;
  return slot.get();
}
std::mutex& continuousMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<RurereProfiler>& continuousSlot() {
  static platform::NoDestructor<std::shared_ptr<RurereProfiler>> slot;
  return slot.get();
}

// The first map counts the tracers linked to a profiler id, the second gives the profiler of a
// tracer id. The shared pointers in the second keep a stopped run and its data alive for tracers
// that have not finished, even after a slot has moved on to a newer run.
struct Links {
  std::optional<std::map<std::string, std::uint32_t>> profilerToTracerCount;
  std::optional<std::map<std::string, std::shared_ptr<RurereProfiler>>> tracerToProfiler;
};
std::mutex& linksMutex() {
  static std::mutex mutex;
  return mutex;
}
Links& links() {
  static platform::NoDestructor<Links> value;
  return value.get();
}

// Another thread of a parent may hold one of these at a fork (starting a
// run starts a thread; the continuous slot's is held while a run stops),
// and that thread does not exist in the child: the child finds them free.
// The slots keep the parent's profilers, whose samplers the child sees as
// stopped. Made while the program loads, so that no first use (and its
// guard) falls into a fork.
void renewProfilerLocksInChild() {
  ::new (&environmentMutex()) std::mutex();
  ::new (&legacyMutex()) std::mutex();
  ::new (&continuousMutex()) std::mutex();
  ::new (&linksMutex()) std::mutex();
}

[[maybe_unused]] const bool profilerLocksRenewedInChild = [] {
  environmentMutex();
  legacyMutex();
  continuousMutex();
  linksMutex();
  return ::pthread_atfork(nullptr, nullptr, renewProfilerLocksInChild) == 0;
}();

// Under the links mutex. Returns the profiler to stop (outside the mutex).
std::shared_ptr<RurereProfiler> unlinkLocked(Links& state,
                                             const std::shared_ptr<RurereProfiler>& profiler,
                                             const std::string& tracerKey) {
  // This destroys the map's own pointer to the profiler, so the caller must pass a reference to a
  // copy it holds, not to the map entry.
  state.tracerToProfiler->erase(tracerKey);
  const auto key = profiler->profilerId().rurereIdString();
  auto& counts = *state.profilerToTracerCount;
  const auto found = counts.find(key);
  // With two tracers on one run the count is 2: the first unlink lowers it to 1 and returns null,
  // the second erases the entry and returns the profiler if it still runs. A run that has already
  // timed out is not returned, so its truncation reason stays as it was.
  if (found == counts.end() || found->second <= 1) {
    if (found != counts.end()) counts.erase(found);
    if (profiler->isRunning()) return profiler;
    return nullptr;
  }
  --found->second;
  return nullptr;
}

}  // namespace

RurereProfilerEnvironment RurereProfilerEnvironment::defaults() {
  RurereProfilerEnvironment environment;
  environment.startSampler = [](profiling::SampleCallback callback) {
    return std::unique_ptr<RurereProfilerSampler>(
        std::make_unique<SamplingProfilerSampler>(std::move(callback)));
  };
  environment.makeMetricProfiler = [] { return std::make_shared<RurereMetricProfiler>(); };
  environment.scheduleTimeout = [](double seconds, std::function<void()> fire) {
    // The timer lives on the main run loop; a cancel that comes before the
    // main thread has armed it keeps it from being armed at all.
    struct Pending {
      std::mutex mutex;
      bool cancelled = false;
      std::shared_ptr<RurereTimer> timer;
    };
    // Shared by the block queued for the main thread and the cancel function, since either may run
    // first and either may outlive the other.
    auto pending = std::make_shared<Pending>();
    RurereThreadWrapper::onMainThread([pending, seconds, fire = std::move(fire)] {
      // Held from the check to the store, so a cancel on another thread comes either before the
      // timer is made or after it can be found here.
      const std::lock_guard lock(pending->mutex);
      if (pending->cancelled) return;
      pending->timer = RurereNSTimerFactory().scheduledTimerWithTimeInterval(
          seconds, false, [fire](RurereTimer&) { fire(); });
    });
    return std::function<void()>([pending] {
      std::shared_ptr<RurereTimer> timer;
      {
        const std::lock_guard lock(pending->mutex);
        pending->cancelled = true;
        // Moving the pointer out leaves null behind, so a second cancel finds no timer. The
        // invalidate call below then runs without the mutex.
        timer = std::move(pending->timer);
      }
      if (timer) timer->invalidate();
    });
  };
  return environment;
}

void set_profiler_environment(RurereProfilerEnvironment environment) {
  const std::lock_guard lock(environmentMutex());
  environmentSlot() = std::move(environment);
}

RurereProfiler::RurereProfiler(Key, RurereProfilerEnvironment environment)
    : environment_(std::move(environment)) {}

// Covers a profiler released without a stop: the timeout is cancelled, then the sampler and the
// metric readings end. No lock is needed, because the last owner is letting go and the timeout
// holds only a weak pointer.
RurereProfiler::~RurereProfiler() {
  if (cancelTimeout_) cancelTimeout_();
  if (sampler_) sampler_->stop();
  if (metricProfiler_) metricProfiler_->stop();
}

// The order matters: the object must belong to a shared pointer before a weak one can be taken
// from it, and start() must come before the timer, which is not armed for a profiler that isn't
// running. Continuous runs get no timeout.
std::shared_ptr<RurereProfiler> RurereProfiler::make(RurereProfilerMode mode) {
  auto profiler = std::make_shared<RurereProfiler>(Key{}, currentEnvironment());
  RURERE_LOG_DEBUG("Initialized new RurereProfiler " + profiler->profilerId_.rurereIdString());
  profiler->start();
  if (mode == RurereProfilerMode::transaction) profiler->scheduleTimeoutTimer();
  return profiler;
}

void RurereProfiler::start() {
  const std::lock_guard lock(mutex_);
  // A sampler that exists blocks another start even after it has stopped, so one profiler, with
  // its id and state, stands for one run.
  if (sampler_) {
    RURERE_LOG_WARNING(
        "There is already a private profiler instance present, will not start a new one.");
    return;
  }
  RURERE_LOG_DEBUG("Starting profiler.");
  // Made before the sampler, because the callback captures this pointer and the first samples may
  // come in before startSampler returns.
  state_ = RurereProfilerState::make();
  // The sampler holds the state, not the profiler, so a stopped profiler can
  // be released while its data is still being read.
  sampler_ = environment_.startSampler([state = state_](const profiling::Backtrace& backtrace) {
    state->appendBacktrace(backtrace);
  });
  metricProfiler_ = environment_.makeMetricProfiler();
  if (metricProfiler_) metricProfiler_->start();
}

void RurereProfiler::scheduleTimeoutTimer() {
  if (!isRunning()) return;
  // A weak pointer keeps a waiting timeout from holding the profiler and its samples in memory for
  // up to 30 seconds after the last owner has gone.
  std::weak_ptr<RurereProfiler> weak = weak_from_this();
  auto cancel = environment_.scheduleTimeout(kRurereProfilerTimeoutSeconds, [weak] {
    if (const auto self = weak.lock()) self->timeoutAbort();
  });
  // Taken only to store the cancel function. Arming happens without it, as the timeout's own path
  // through stopForReason() takes the same mutex.
  const std::lock_guard lock(mutex_);
  cancelTimeout_ = std::move(cancel);
}

// The sampler object is kept after a stop, so its presence alone isn't enough and its own flag
// decides.
bool RurereProfiler::isRunning() const {
  const std::lock_guard lock(mutex_);
  return sampler_ && sampler_->isSampling();
}

std::shared_ptr<RurereProfilerState> RurereProfiler::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

RurereProfilerTruncationReason RurereProfiler::truncationReason() const {
  const std::lock_guard lock(mutex_);
  return truncationReason_;
}

std::shared_ptr<RurereMetricProfiler> RurereProfiler::metricProfiler() const {
  const std::lock_guard lock(mutex_);
  return metricProfiler_;
}

// The running check protects the first reason: a run ended by the timeout still reports "timeout"
// if the app moves to the background later, since stopForReason() is then not reached.
void RurereProfiler::abortFor(RurereProfilerTruncationReason reason, const char* why) {
  if (!isRunning()) {
    RURERE_LOG_WARNING("Current profiler is not running.");
    return;
  }
  RURERE_LOG_DEBUG("Stopping profiler " + profilerId_.rurereIdString() + why);
  stopForReason(reason);
}

void RurereProfiler::timeoutAbort() {
  abortFor(RurereProfilerTruncationReason::timeout, " due to timeout.");
}

void RurereProfiler::backgroundAbort() {
  abortFor(RurereProfilerTruncationReason::backgrounded, " due to app moving to background.");
}

// Collects what has to be stopped under the mutex and does the stopping after releasing it. The
// sampler and the state stay in place, so the data can still be read afterwards.
void RurereProfiler::stopForReason(RurereProfilerTruncationReason reason) {
  std::function<void()> cancel;
  std::shared_ptr<RurereMetricProfiler> metrics;
  RurereProfilerSampler* sampler = nullptr;
  {
    const std::lock_guard lock(mutex_);
    cancel = std::move(cancelTimeout_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly. A later
    // stop or the destructor then finds nothing to cancel.
    cancelTimeout_ = nullptr;
    metrics = metricProfiler_;
    // Written even if the sampler has already stopped, which is why the callers here check
    // isRunning() before they come this way.
    truncationReason_ = reason;
    if (sampler_ && sampler_->isSampling()) sampler = sampler_.get();
  }
  const bool running = sampler != nullptr;
  // Outside the mutex: stopping joins the sampling thread, and a fork by
  // another thread meanwhile would leave the child the mutex held for good.
  // The sampler lives as long as the profiler; stopping it twice is fine.
  if (sampler != nullptr) sampler->stop();
  // Outside the mutex: a timer being cancelled may be waiting to take it.
  if (cancel) cancel();
  if (metrics) metrics->stop();
  if (running) {
    RURERE_LOG_DEBUG("Stopped profiler " + profilerId_.rurereIdString() + ".");
  } else {
    RURERE_LOG_WARNING("Profiler is not currently running.");
  }
}

// The mutex is held from the running check until the new profiler is in the slot, so two
// transactions starting together share one run. Joining doesn't extend the timeout: if A starts a
// run at 0 s and B joins at 10 s, sampling ends at 30 s for both, and C at 35 s gets a new run.
bool RurereLegacyProfiler::startWithTracer(const RurereId& tracerId) {
  const std::lock_guard lock(legacyMutex());
  auto& slot = legacySlot();
  if (slot && slot->isRunning()) {
    RURERE_LOG_DEBUG("A legacy profiler is already running.");
    track_profiler_for_tracer(slot, tracerId);
    // Asks for a metric reading at the moment the tracer joins, as the run's own readings began
    // with an earlier transaction.
    if (const auto metrics = slot->metricProfiler()) metrics->recordMetrics();
    return true;
  }
  // The slot lets go of the previous, stopped profiler here. Tracers still linked to it keep it
  // alive and can collect their payload from it.
  slot = RurereProfiler::make(RurereProfilerMode::transaction);
  if (!slot) {
    RURERE_LOG_WARNING("Legacy profiler was unable to be initialized, will not proceed.");
    return false;
  }
  track_profiler_for_tracer(slot, tracerId);
  return true;
}

bool RurereLegacyProfiler::isCurrentlyProfiling() {
  const std::lock_guard lock(legacyMutex());
  return legacySlot() && legacySlot()->isRunning();
}

void RurereLegacyProfiler::recordMetrics() {
  const std::lock_guard lock(legacyMutex());
  const auto& slot = legacySlot();
  if (!slot || !slot->isRunning()) {
    RURERE_LOG_DEBUG("No legacy profiler is currently running.");
    return;
  }
  if (const auto metrics = slot->metricProfiler()) metrics->recordMetrics();
}

// Hands out a shared pointer, so the profiler stays valid for the caller after the slot is
// replaced. It is null until the first legacy run.
std::shared_ptr<RurereProfiler> RurereLegacyProfiler::current() {
  const std::lock_guard lock(legacyMutex());
  return legacySlot();
}

// Uses a slot of its own and makes no tracer links, so a continuous run can go on beside a legacy
// one and finishing transactions don't stop it.
void RurereContinuousProfiler::start() {
  const std::lock_guard lock(continuousMutex());
  auto& slot = continuousSlot();
  if (slot && slot->isRunning()) {
    RURERE_LOG_DEBUG("A continuous profiler is already running.");
    return;
  }
  slot = RurereProfiler::make(RurereProfilerMode::continuous);
  if (!slot) RURERE_LOG_WARNING("Continuous profiler was unable to be initialized.");
}

void RurereContinuousProfiler::stop() {
  const std::lock_guard lock(continuousMutex());
  const auto& slot = continuousSlot();
  if (slot && slot->isRunning()) {
    // Joins the sampling thread while the slot's mutex is held. That can't deadlock through the
    // sample callback, which takes the state's lock but not this mutex.
    slot->stopForReason(RurereProfilerTruncationReason::normal);
  } else {
    RURERE_LOG_DEBUG("No continuous profiler is currently running.");
  }
}

bool RurereContinuousProfiler::isCurrentlyProfiling() {
  const std::lock_guard lock(continuousMutex());
  return continuousSlot() && continuousSlot()->isRunning();
}

// The profiler must not be null, since its id is read at once. Each call adds one to the
// profiler's count and needs a matching discard or finish for that tracer, or the count never
// reaches the point where the run is stopped. The legacy start calls this with its own mutex held,
// which fixes the lock order.
void track_profiler_for_tracer(const std::shared_ptr<RurereProfiler>& profiler,
                               const RurereId& tracerId) {
  const auto profilerKey = profiler->profilerId().rurereIdString();
  const auto tracerKey = tracerId.rurereIdString();
  RURERE_LOG_DEBUG("Tracking relationship between profiler id " + profilerKey + " and tracer id " +
                   tracerKey);
  const std::lock_guard lock(linksMutex());
  auto& state = links();
  if (state.profilerToTracerCount.has_value() != state.tracerToProfiler.has_value()) {
    RURERE_LOG_WARNING("Both structures must be initialized simultaneously.");
  }
  // Both maps are created with the first link and are not reset afterwards, so a lookup that finds
  // them missing means no tracer has been linked yet in this process.
  if (!state.profilerToTracerCount) {
    state.profilerToTracerCount.emplace();
    state.tracerToProfiler.emplace();
  }
  if (!state.tracerToProfiler) state.tracerToProfiler.emplace();
  // A new key starts at zero, so the first tracer brings the count to 1.
  ++(*state.profilerToTracerCount)[profilerKey];
  (*state.tracerToProfiler)[tracerKey] = profiler;
}

// For a tracer that ends without sending a profile. An unknown tracer is passed over silently
// here, whereas profiler_for_finished_tracer() warns about it. Other tracers on the same run keep
// it going.
void discard_profiler_for_tracer(const RurereId& tracerId) {
  std::shared_ptr<RurereProfiler> toStop;
  {
    const std::lock_guard lock(linksMutex());
    auto& state = links();
    if (!state.profilerToTracerCount || !state.tracerToProfiler) {
      RURERE_LOG_WARNING(
          "Structures should have already been initialized by the time they are being queried");
      return;
    }
    const auto key = tracerId.rurereIdString();
    const auto found = state.tracerToProfiler->find(key);
    if (found == state.tracerToProfiler->end()) return;
    // A copy, not a reference, because unlinkLocked() erases the entry it comes from.
    const auto profiler = found->second;
    toStop = unlinkLocked(state, profiler, key);
  }
  if (toStop) toStop->stopForReason(RurereProfilerTruncationReason::normal);
}

// The returned profiler may be stopped or, if other tracers still use it, still sampling. The link
// is used up by the call, so a second call for the same tracer returns null.
std::shared_ptr<RurereProfiler> profiler_for_finished_tracer(const RurereId& tracerId) {
  std::shared_ptr<RurereProfiler> profiler;
  std::shared_ptr<RurereProfiler> toStop;
  {
    const std::lock_guard lock(linksMutex());
    auto& state = links();
    if (!state.profilerToTracerCount || !state.tracerToProfiler) {
      RURERE_LOG_WARNING(
          "Structures should have already been initialized by the time they are being queried");
      return nullptr;
    }
    const auto key = tracerId.rurereIdString();
    const auto found = state.tracerToProfiler->find(key);
    if (found == state.tracerToProfiler->end()) {
      RURERE_LOG_WARNING("Expected a profiler to be associated with tracer id " + key + ".");
      return nullptr;
    }
    profiler = found->second;
    toStop = unlinkLocked(state, profiler, key);
  }
  // Stopping joins the sampling thread, so it happens outside the mutex.
  if (toStop) toStop->stopForReason(RurereProfilerTruncationReason::normal);
  return profiler;
}

namespace {

// Works on a copy of the samples taken under the state's lock, so a run still serving other
// transactions can go on appending. The window from start to end picks this transaction's share of
// the common run. Without a metric profiler the metrics are an empty object.
std::optional<nlohmann::json> payloadFor(const RurereProfiler& profiler, std::uint64_t start,
                                         std::uint64_t end, const nlohmann::json& images,
                                         const RurereProfilePayloadContext& context) {
  const auto state = profiler.state();
  if (!state) return serialized_profile_payload({}, start, end, "normal", {}, images, context);
  const auto metrics = profiler.metricProfiler();
  return serialized_profile_payload(
      state->copyProfilingData(), start, end,
      truncation_reason_name(static_cast<int>(profiler.truncationReason())),
      metrics ? metrics->serializeBetween(start, end) : nlohmann::json::object(), images, context);
}

}  // namespace

// Passes an empty image list, unlike the envelope path below. It also releases the tracer's link,
// so a payload can be collected once per tracer.
std::optional<nlohmann::json> collect_profile_payload(std::uint64_t start, std::uint64_t end,
                                                      const RurereId& tracerId,
                                                      const RurereProfilePayloadContext& context) {
  const auto profiler = profiler_for_finished_tracer(tracerId);
  if (!profiler) return std::nullopt;
  return payloadFor(*profiler, start, end, nlohmann::json::array(), context);
}

RurereTracerProfilingImpl::RurereTracerProfilingImpl(std::function<void()> recordLostProfile,
                                                     std::function<nlohmann::json()> debugImages)
    : recordLostProfile_(std::move(recordLostProfile)), debugImages_(std::move(debugImages)) {}

namespace {

// Serialises the images the provider lists and passes over null entries. Without a provider the
// array stays empty and the payload is still built.
nlohmann::json loadedDebugImages() {
  nlohmann::json images = nlohmann::json::array();
  const auto provider = RurereDependencyContainer::sharedInstance()->debugImageProvider();
  if (!provider) return images;
  for (const auto& image : provider->getDebugImagesCrashed(false)) {
    if (image) images.push_back(platform::Value(image->serialize()).toJSON());
  }
  return images;
}

}  // namespace

bool RurereTracerProfilingImpl::isTracingAppLaunch() const {
  return is_tracing_app_launch();
}

bool RurereTracerProfilingImpl::startWithTracer(const RurereId& internalId) {
  return RurereLegacyProfiler::startWithTracer(internalId);
}

void RurereTracerProfilingImpl::recordMetrics() {
  RurereLegacyProfiler::recordMetrics();
}

void RurereTracerProfilingImpl::discardProfilerForTracer(const RurereId& internalId) {
  discard_profiler_for_tracer(internalId);
}

// Returns null when the transaction has no tracer or internal id, when no profiler is linked, when
// there is no payload for the window or when encoding fails. The link is released as soon as the
// profiler is found, so the later failures don't leave the run held by this tracer.
std::shared_ptr<const RurereEnvelopeItem>
RurereTracerProfilingImpl::profileEnvelopeItemForTransaction(const RurereTransaction& transaction,
                                                             RurereDate startTimestamp) {
  RURERE_LOG_DEBUG("Creating profiling envelope item");
  const auto& tracer = transaction.trace;
  if (!tracer || !tracer->internalID()) return nullptr;
  const auto profiler = profiler_for_finished_tracer(*tracer->internalID());
  if (!profiler) return nullptr;

  RurereProfilePayloadContext context;
  context.recordLostProfile = recordLostProfile_;
  // A tracer without a hub or options still gets a profile, with the context's environment and
  // release left at their defaults.
  if (const auto hub = tracer->hub()) {
    if (const auto options = hub->options()) {
      context.environment = options->environment;
      context.release = options->releaseName;
    }
  }
  const auto images = debugImages_ ? debugImages_() : loadedDebugImages();
  // The transaction's system times choose the samples, while startTimestamp is used only for the
  // payload's "timestamp" text.
  auto payload = payloadFor(*profiler, transaction.startSystemTime, transaction.endSystemTime,
                            images, context);
  if (!payload) {
    RURERE_LOG_DEBUG("Payload was empty, will not create a profiling envelope item.");
    return nullptr;
  }
  if (transaction.platform) (*payload)["platform"] = *transaction.platform;
  nlohmann::json info = {{"id", transaction.eventId.rurereIdString()},
                         {"trace_id", tracer->traceId().rurereIdString()},
                         {"name", transaction.transaction.value_or("")}};
  const auto& thread = tracer->transactionContext().threadInfo();
  // Added only when the tracer's context knows its thread, so the key is absent rather than filled
  // with a placeholder.
  if (thread && thread->threadId) info["active_thread_id"] = *thread->threadId;
  (*payload)["transaction"] = std::move(info);
  (*payload)["timestamp"] = iso8601_string_from_date(startTimestamp);

  std::string text;
  // The JSON library throws on text that isn't valid UTF-8, which a transaction name could
  // contain. Catching it drops this one profile instead of letting the exception reach the code
  // that is finishing the transaction.
  try {
    text = payload->dump();
  } catch (const nlohmann::json::exception&) {
    RURERE_LOG_DEBUG("Failed to encode profile to JSON.");
    return nullptr;
  }
  RurereEnvelopeItem::Data data(text.begin(), text.end());
  // Built before the data is moved into the item below, because the header needs the byte length
  // of the encoded text and a moved-from buffer no longer gives it.
  auto header = std::make_shared<const RurereEnvelopeItemHeader>("profile", data.size());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(data));
}

}  // namespace rurere
