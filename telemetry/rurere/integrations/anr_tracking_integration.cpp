/*
 * Turns hang notices from the shared tracker into error events. Installing registers the
 * integration as a listener of the tracker for the configured timeout; on a hang, the watchdog
 * thread collects all threads' stack traces, builds an event around the first one and passes it to
 * the capture object. The mutex guards what installing stores and is released before any call into
 * the tracker or the inspector.
 */
#include "telemetry/rurere/integrations/anr_tracking_integration.h"

#include <cstdint>
#include <cstdio>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {

RurereANRTrackingIntegration::RurereANRTrackingIntegration(
    std::shared_ptr<RurereEventCapture> capture,
    std::shared_ptr<RurereThreadInspector> threadInspector)
    : capture_(std::move(capture)), threadInspector_(std::move(threadInspector)) {}

RurereANRTrackingIntegration::~RurereANRTrackingIntegration() {
  uninstall();
}

bool RurereANRTrackingIntegration::installWithOptions(const RurereOptions& options) {
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  const auto tracker =
      RurereDependencyContainer::sharedInstance()->getANRTracker(options.appHangTimeoutInterval);
  std::weak_ptr<RurereANRTrackerDelegate> self;
  {
    const std::lock_guard lock(mutex_);
    tracker_ = tracker;
    options_ = options;
    // Kept for uninstall, which the destructor also calls: by then shared_from_this() would throw,
    // while this weak pointer still identifies the listener.
    self_ = std::static_pointer_cast<RurereANRTrackerDelegate>(shared_from_this());
  }
  // Comes after the fields are set, since the watchdog may call anrDetected at once, and that
  // reads options_.
  tracker->addListener(shared_from_this());
  return true;
}

void RurereANRTrackingIntegration::uninstall() {
  std::shared_ptr<RurereANRTracker> tracker;
  std::weak_ptr<RurereANRTrackerDelegate> self;
  {
    const std::lock_guard lock(mutex_);
    tracker = tracker_;
    self = self_;
  }
  if (tracker) tracker->removeListener(self);
}

std::shared_ptr<RurereANRTracker> RurereANRTrackingIntegration::tracker() const {
  const std::lock_guard lock(mutex_);
  return tracker_;
}

std::shared_ptr<RurereEvent> RurereANRTrackingIntegration::makeAppHangEvent(
    double appHangTimeoutInterval, std::vector<std::shared_ptr<RurereThread>> threads) {
  if (threads.empty()) return nullptr;
  char message[80];
  // A timeout of 2.0 gives "App hanging for at least 2000 ms."; the cast drops any fraction of a
  // millisecond.
  std::snprintf(message, sizeof message, "App hanging for at least %lli ms.",
                static_cast<long long>(appHangTimeoutInterval * 1000));

  auto event = std::make_shared<RurereEvent>(RurereEventLevel::error);
  auto exception = std::make_shared<RurereException>(std::string(message), "App Hanging");
  exception->mechanism = std::make_shared<RurereMechanism>("AppHang");
  exception->stacktrace = threads.front()->stacktrace;
  if (exception->stacktrace) exception->stacktrace->snapshot = true;
  // Overwrites the flag on every thread: the first, whose stack the exception carries, becomes the
  // current one, although the watchdog is the thread running this.
  for (std::size_t i = 0; i < threads.size(); ++i) threads[i]->current = (i == 0);
  event->exceptions = std::vector<std::shared_ptr<RurereException>>{std::move(exception)};
  event->threads = std::move(threads);
  return event;
}

void RurereANRTrackingIntegration::anrDetected() {
  std::shared_ptr<RurereThreadInspector> inspector = threadInspector_;
  if (!inspector) inspector = RurereDependencyContainer::sharedInstance()->threadInspector();
  double timeout = 0;
  {
    const std::lock_guard lock(mutex_);
    // Without stored options the timeout stays 0 and the message says 0 ms.
    if (options_) timeout = options_->appHangTimeoutInterval;
  }
  auto event = makeAppHangEvent(timeout, inspector->getCurrentThreadsWithStackTrace());
  if (!event) {
    RURERE_LOG_WARNING(
        "Getting current thread returned an empty list. Can't create AppHang event without a "
        "stacktrace.");
    return;
  }
  if (capture_) capture_->captureEvent(event);
}

}  // namespace rurere
