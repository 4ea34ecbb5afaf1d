/*
 * Forwards calls from wrapping SDKs to the static SDK entry, the dependency container, the SDK's
 * name and version record and the dictionary and envelope parsers. Its own state is one atomic
 * flag. Where a hub, client or provider may be absent, the accessors fall back to defaults or an
 * empty value, so callers need no check for a started SDK. The operations at the end log a debug
 * line and return false, an empty value or nothing.
 */
#include "telemetry/rurere/sdk/private_sdk_only.h"

#include <atomic>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/device/extra_context_provider.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {

namespace {

// A function-local static is initialised at its first use, so the flag can be read or set even
// from another unit's static initialiser. It starts as false.
std::atomic<bool>& hybridMode() {
  static std::atomic<bool> value{false};
  return value;
}

// Both reasons begin with a space because logUnavailable joins them directly to the operation
// name, giving "PrivateRurereSDKOnly.captureScreenshots only works with UIKit enabled. ..." as one
// sentence.
constexpr const char* kNeedsUIKit =
    " only works with UIKit enabled. Ensure you're using the right configuration of Rurere that "
    "links UIKit.";
constexpr const char* kNeedsReplay =
    " only works with UIKit enabled and target is not visionOS. Ensure you're using the right "
    "configuration of Rurere that links UIKit.";

void logUnavailable(const std::string& operation, const char* reason) {
  RURERE_LOG_DEBUG("PrivateRurereSDKOnly." + operation + reason);
}

}  // namespace

void PrivateRurereSDKOnly::storeEnvelope(const RurereEnvelope& envelope) {
  RurereSDK::storeEnvelope(envelope);
}

void PrivateRurereSDKOnly::captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  RurereSDK::captureEnvelope(envelope);
}

std::shared_ptr<RurereEnvelope> PrivateRurereSDKOnly::envelopeWithData(
    const std::vector<std::uint8_t>& data) {
  return RurereSerialization::envelopeWithData(data);
}

std::vector<std::shared_ptr<RurereDebugMeta>> PrivateRurereSDKOnly::getDebugImages() {
  return getDebugImagesCrashed(true);
}

std::vector<std::shared_ptr<RurereDebugMeta>> PrivateRurereSDKOnly::getDebugImagesCrashed(
    bool isCrash) {
  // Without a provider the result is an empty list, which a caller cannot tell from a provider
  // that found no images.
  const auto provider = RurereDependencyContainer::sharedInstance()->debugImageProvider();
  return provider ? provider->getDebugImagesCrashed(isCrash)
                  : std::vector<std::shared_ptr<RurereDebugMeta>>{};
}

// The id is looked up by cache directory, so it depends on the current client. Before start, the
// default options supply the path, even if the app later configures another directory.
std::string PrivateRurereSDKOnly::installationID() {
  return RurereInstallation::idWithCacheDirectoryPath(options()->cacheDirectoryPath);
}

// Reads the options of the client bound to the current hub, not the start options the SDK entry
// stores. It uses the lookup that creates no hub, and the result is never null, which
// installationID relies on. Without a client each call makes a new object, so two results must not
// be compared by pointer.
std::shared_ptr<const RurereOptions> PrivateRurereSDKOnly::options() {
  const auto hub = RurereSDK::currentHubIfAny();
  const auto client = hub ? hub->getClient() : nullptr;
  if (client && client->options()) return client->options();
  return std::make_shared<const RurereOptions>();
}

bool PrivateRurereSDKOnly::appStartMeasurementHybridSDKMode() {
  return hybridMode().load();
}
void PrivateRurereSDKOnly::setAppStartMeasurementHybridSDKMode(bool value) {
  hybridMode() = value;
}

void PrivateRurereSDKOnly::setSdkName(const std::string& name, const std::string& versionString) {
  RurereMeta::setSdkName(name);
  RurereMeta::setVersionString(versionString);
}

// Leaves the version string as it was; a wrapper that reports its own version needs the
// two-argument form.
void PrivateRurereSDKOnly::setSdkName(const std::string& name) {
  RurereMeta::setSdkName(name);
}
std::string PrivateRurereSDKOnly::getSdkName() {
  return RurereMeta::sdkName();
}
std::string PrivateRurereSDKOnly::getSdkVersionString() {
  return RurereMeta::versionString();
}

platform::ValueDictionary PrivateRurereSDKOnly::getExtraContext() {
  const auto provider = RurereDependencyContainer::sharedInstance()->extraContextProvider();
  return provider ? provider->getExtraContext() : platform::ValueDictionary{};
}

std::shared_ptr<RurereUser> PrivateRurereSDKOnly::userWithDictionary(
    const platform::ValueDictionary& dict) {
  return RurereUser::initWithDictionary(dict);
}

std::shared_ptr<RurereBreadcrumb> PrivateRurereSDKOnly::breadcrumbWithDictionary(
    const platform::ValueDictionary& dict) {
  return RurereBreadcrumb::initWithDictionary(dict);
}

std::optional<std::string> PrivateRurereSDKOnly::getReplayId() {
  std::optional<std::string> replayId;
  // The local is captured by reference, so this relies on configureScope running the block before
  // it returns. The result stays nullopt when the scope has no replay id.
  RurereSDK::configureScope([&](RurereScope& scope) { replayId = scope.replayId(); });
  return replayId;
}

bool PrivateRurereSDKOnly::framesTrackingMeasurementHybridSDKMode() {
  logUnavailable("framesTrackingMeasurementHybridSDKMode", kNeedsUIKit);
  return false;
}
// Drops the value and logs the same operation name as the getter, so the two look alike in the
// log.
void PrivateRurereSDKOnly::setFramesTrackingMeasurementHybridSDKMode(bool) {
  logUnavailable("framesTrackingMeasurementHybridSDKMode", kNeedsUIKit);
}
bool PrivateRurereSDKOnly::isFramesTrackingRunning() {
  logUnavailable("isFramesTrackingRunning", kNeedsUIKit);
  return false;
}
std::optional<platform::ValueDictionary> PrivateRurereSDKOnly::currentScreenFrames() {
  logUnavailable("currentScreenFrames", kNeedsUIKit);
  return std::nullopt;
}
std::vector<std::vector<std::uint8_t>> PrivateRurereSDKOnly::captureScreenshots() {
  logUnavailable("captureScreenshots", kNeedsUIKit);
  return {};
}
std::optional<std::vector<std::uint8_t>> PrivateRurereSDKOnly::captureViewHierarchy() {
  logUnavailable("captureViewHierarchy", kNeedsUIKit);
  return std::nullopt;
}
void PrivateRurereSDKOnly::captureReplay() {
  logUnavailable("captureReplay", kNeedsReplay);
}
void PrivateRurereSDKOnly::addReplayIgnoreClasses(const std::vector<std::string>&) {
  logUnavailable("addReplayIgnoreClasses", kNeedsReplay);
}
void PrivateRurereSDKOnly::addReplayRedactClasses(const std::vector<std::string>&) {
  logUnavailable("addReplayRedactClasses", kNeedsReplay);
}

}  // namespace rurere
