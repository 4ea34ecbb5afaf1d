// PrivateRurereSDKOnly: what SDKs wrapping this one from another runtime may
// reach beyond the public entry: raw envelopes, debug images, the
// installation id, the SDK's name and version, extra context, and user and
// breadcrumb records built from dictionaries. Screen capture, frame tracking
// and session replay do not exist on this platform: those calls only log.
//
// Class operations only; any thread. The one flag is meant to be set during
// start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

class RurereDebugMeta;

class PrivateRurereSDKOnly final {
 public:
  PrivateRurereSDKOnly() = delete;

  static void storeEnvelope(const RurereEnvelope& envelope);
  static void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope);
  // nullptr for bytes that are no envelope.
  static std::shared_ptr<RurereEnvelope> envelopeWithData(const std::vector<std::uint8_t>& data);
  static std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImages();
  static std::vector<std::shared_ptr<RurereDebugMeta>> getDebugImagesCrashed(bool isCrash);
  static std::string installationID();
  // The current client's options, or fresh defaults before start.
  static std::shared_ptr<const RurereOptions> options();
  static bool appStartMeasurementHybridSDKMode();
  static void setAppStartMeasurementHybridSDKMode(bool value);
  static void setSdkName(const std::string& name, const std::string& versionString);
  static void setSdkName(const std::string& name);
  static std::string getSdkName();
  static std::string getSdkVersionString();
  static platform::ValueDictionary getExtraContext();
  static std::shared_ptr<RurereUser> userWithDictionary(const platform::ValueDictionary& dict);
  static std::shared_ptr<RurereBreadcrumb> breadcrumbWithDictionary(
      const platform::ValueDictionary& dict);
  static std::optional<std::string> getReplayId();

  // Not available here: each logs why and does nothing.
  static bool framesTrackingMeasurementHybridSDKMode();
  static void setFramesTrackingMeasurementHybridSDKMode(bool value);
  static bool isFramesTrackingRunning();
  static std::optional<platform::ValueDictionary> currentScreenFrames();
  static std::vector<std::vector<std::uint8_t>> captureScreenshots();
  static std::optional<std::vector<std::uint8_t>> captureViewHierarchy();
  static void captureReplay();
  static void addReplayIgnoreClasses(const std::vector<std::string>& classes);
  static void addReplayRedactClasses(const std::vector<std::string>& classes);
};

}  // namespace rurere
