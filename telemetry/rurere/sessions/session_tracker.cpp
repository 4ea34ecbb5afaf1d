/*
 * Turns foreground changes into session starts and ends, with one timestamp, held in memory and in
 * a file, as the link between them. Resigning writes it, the next activation reads and removes it,
 * and a timestamp still on disk at start belongs to the run before. Two mutexes guard the
 * activation flag and the in-memory time, and neither is held during hub or file calls made by an
 * activation.
 */
#include "telemetry/rurere/sessions/session_tracker.h"

#include <chrono>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/sessions/termination_request.h"
#include "telemetry/rurere/store/file_manager.h"

namespace rurere {
namespace {}  // namespace

RurereSessionTracker::RurereSessionTracker(
    std::shared_ptr<const RurereOptions> options,
    std::shared_ptr<RurereNSNotificationCenterWrapper> notificationCenter)
    : options_(std::move(options)), notificationCenter_(std::move(notificationCenter)) {}

RurereSessionTracker::~RurereSessionTracker() {
  // Ends the SIGTERM watch and the subscriptions, but leaves the running session open.
  stop();
  notificationCenter_->removeObserver(this);
}

std::shared_ptr<RurereFileManager> RurereSessionTracker::fileManager() const {
  // Looked up on each call rather than kept, so a hub or client bound later is picked up. Null
  // without a hub or a client; callers then skip the file work.
  const auto hub = RurereSDK::currentHubIfAny();
  const auto client = hub ? hub->getClient() : nullptr;
  return client ? client->fileManager() : nullptr;
}

std::optional<RurereDate> RurereSessionTracker::lastInForeground() const {
  std::lock_guard lock(lastInForegroundMutex_);
  return lastInForeground_;
}

void RurereSessionTracker::setLastInForeground(std::optional<RurereDate> date) {
  std::lock_guard lock(lastInForegroundMutex_);
  lastInForeground_ = date;
}

void RurereSessionTracker::start() {
  // Must come before the observers are added: an activation also reads and deletes the stored
  // time, and would take the earlier run's time for a pause in this one.
  endCachedSession();
  // A request to quit (SIGTERM) ends the session as exited, not abnormal.
  if (const auto files = fileManager()) watchTerminationRequest(files->lastInForegroundFilePath());
  notificationCenter_->addObserver(
      this, RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName(),
      [this](const auto&) { didBecomeActive(); });
  notificationCenter_->addObserver(this, kHybridSdkDidBecomeActive,
                                   [this](const auto&) { didBecomeActive(); });
  notificationCenter_->addObserver(
      this, RurereNSNotificationCenterWrapper::willResignActiveNotificationName(),
      [this](const auto&) { willResignActive(); });
  notificationCenter_->addObserver(
      this, RurereNSNotificationCenterWrapper::willTerminateNotificationName(),
      [this](const auto&) { willTerminate(); });
}

void RurereSessionTracker::stop() {
  stopWatchingTerminationRequest();
  notificationCenter_->removeObserver(
      this, RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName());
  notificationCenter_->removeObserver(this, kHybridSdkDidBecomeActive);
  notificationCenter_->removeObserver(
      this, RurereNSNotificationCenterWrapper::willResignActiveNotificationName());
  notificationCenter_->removeObserver(
      this, RurereNSNotificationCenterWrapper::willTerminateNotificationName());
}

void RurereSessionTracker::endCachedSession() {
  std::optional<RurereDate> stored;
  if (const auto files = fileManager()) {
    stored = files->readTimestampLastInForeground();
    // Deleted once read, so that one stored time closes at most one session.
    if (stored) files->deleteTimestampLastInForeground();
  }
  if (const auto hub = RurereSDK::currentHubIfAny()) hub->closeCachedSessionWithTimestamp(stored);
}

void RurereSessionTracker::didBecomeActive() {
  {
    std::lock_guard lock(activeMutex_);
    // The native and the hybrid notification may both report one activation. The first sets the
    // flag and later ones return here until willResignActive or willTerminate clears it.
    if (wasDidBecomeActiveCalled_) return;
    wasDidBecomeActiveCalled_ = true;
  }
  const auto files = fileManager();
  const auto hub = RurereSDK::currentHubIfAny();
  const std::optional<RurereDate> stored =
      files ? files->readTimestampLastInForeground() : std::nullopt;
  setLastInForeground(stored);
  if (!stored) {
    if (hub) hub->startSession();
  } else {
    const auto away =
        std::chrono::duration_cast<std::chrono::milliseconds>(detail::now() - *stored);
    // With an interval of 30000 ms, 10 s away keeps the session, while 30 s or 45 s ends it at the
    // stored time and starts another. A clock set back gives a negative value, which keeps the
    // session; testing the sign first also stops the cast from turning it into a huge unsigned
    // number.
    if (away.count() >= 0 &&
        static_cast<std::uint64_t>(away.count()) >= options_->sessionTrackingIntervalMillis) {
      if (hub) {
        hub->endSessionWithTimestamp(*stored);
        hub->startSession();
      }
    }
  }
  // The app is in front again, so the old time no longer holds. Left on disk, it would make the
  // next start close this session at that earlier moment, and the SIGTERM handler, which creates
  // the file only when it is absent, could not note a newer one.
  if (files) files->deleteTimestampLastInForeground();
  setLastInForeground(std::nullopt);
}

void RurereSessionTracker::willResignActive() {
  const RurereDate left = detail::now();
  setLastInForeground(left);
  if (const auto files = fileManager()) files->storeTimestampLastInForeground(left);
  // Cleared after the time is stored, so the next activation that gets past the flag finds it.
  std::lock_guard lock(activeMutex_);
  wasDidBecomeActiveCalled_ = false;
}

void RurereSessionTracker::willTerminate() {
  // In the background the session ended when the app left the foreground; without such a time it
  // ends now.
  const RurereDate end = lastInForeground().value_or(detail::now());
  if (const auto hub = RurereSDK::currentHubIfAny()) hub->endSessionWithTimestamp(end);
  if (const auto files = fileManager()) files->deleteTimestampLastInForeground();
  std::lock_guard lock(activeMutex_);
  wasDidBecomeActiveCalled_ = false;
}

}  // namespace rurere
