/*
 * Works through the current hub, its client and that client's file manager, and does nothing when
 * one of them is missing, so the SDK must have a client bound before the call. The order is fixed:
 * read the current session, end it at the computed crash time, store it as crashed, then delete
 * the current one.
 */
#include "telemetry/rurere/sessions/session_crashed_handler.h"

#include <chrono>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/file_manager.h"

namespace rurere {

RurereSessionCrashedHandler::RurereSessionCrashedHandler(
    std::shared_ptr<RurereCrashWrapper> crashWrapper)
    : crashWrapper_(std::move(crashWrapper)) {}

void RurereSessionCrashedHandler::endCurrentSessionAsCrashedWhenCrashOrOOM() {
  if (!crashWrapper_ || !crashWrapper_->crashedLastLaunch()) return;
  const auto hub = RurereSDK::currentHubIfAny();
  const auto client = hub ? hub->getClient() : nullptr;
  const auto files = client ? client->fileManager() : nullptr;
  if (!files) return;
  const auto session = files->readCurrentSession();
  if (!session) return;
  const auto activeSinceCrash = std::chrono::duration_cast<RurereDate::duration>(
      std::chrono::duration<double>(crashWrapper_->activeDurationSinceLastCrash()));
  // With 12.5 active seconds since the crash and a clock at 10:00:20, the session ends at
  // 10:00:07.5.
  const RurereDate crashedAt =
      RurereDependencyContainer::sharedInstance()->dateProvider()->date() - activeSinceCrash;
  session->endSessionCrashedWithTimestamp(crashedAt);
  // Stored before the current file is deleted, so a process that ends between the two steps still
  // leaves the session on disk.
  files->storeCrashedSession(*session);
  files->deleteCurrentSession();
}

}  // namespace rurere
