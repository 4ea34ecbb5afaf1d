// RurereCrashIntegration: switches the crash recorder on at SDK start. The
// first install in a process creates the process-wide installation below
// the options' cache directory, sends the reports of earlier launches
// through it to the current hub, and mirrors the scope into the recorder
// from then on. Later installs in the same process (after an uninstall)
// only reinstall the recorder; nothing is sent twice.
//
// Installed and uninstalled from the thread that starts and closes the SDK.
#pragma once

#include <memory>

#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/crash/crash_report_sink.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/integrations/base_integration.h"

namespace rurere {

class RurereCrashIntegration final : public RurereBaseIntegration {
 public:
  RurereCrashIntegration();
  RurereCrashIntegration(std::shared_ptr<RurereCrashWrapper> crashAdapter,
                         std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper);

  // False when the options turn crash handling off.
  bool installWithOptions(const RurereOptions& options) override;
  void uninstall() override;
  RurereIntegrationOption integrationOptions() const override {
    return kIntegrationOptionEnableCrashHandler;
  }
  std::string integrationName() const override { return "RurereCrashIntegration"; }

  // Sends every stored report through the process's installation.
  static void sendAllRurereCrashReports();

  // The current locale into the current hub's "device" context; called when
  // the platform posts a locale change while the integration is installed.
  static void currentLocaleDidChange();

 private:
  // Installs the recorder; returns the installation whose stored reports
  // are still to be sent (null when this process sent them already).
  std::shared_ptr<RurereCrashInstallationReporter> startCrashHandler(
      const std::string& cacheDirectoryPath);
  void configureScope();

  std::shared_ptr<RurereCrashWrapper> crashAdapter_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper_;
  std::optional<RurereOptions> options_;
  std::shared_ptr<RurereCrashScopeObserver> scopeObserver_;
};

}  // namespace rurere
