// RurereCrash: the object-level face of the crash recorder. Holds the
// recorder's settings, installs it below <basePath>/RurereCrash/<bundle
// name>, reads stored reports back as Value trees (with their attachment
// paths and a diagnosis), sends them through a sink and deletes them as
// configured, and exposes the app-state counters and system facts.
//
// One per process in practice (the recorder underneath is process-wide).
// Setters are meant for set-up time; setUserInfo locks. mutex() is the
// lock installations take while they install or uninstall.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"
#include "telemetry/rurere_crash/recording/monitors/ns_exception_monitor.h"
#include "telemetry/rurere_crash/reporting/report_filter.h"

namespace rurere {

enum class RurereCrashDeleteBehavior : int {
  never = 0,
  onSuccess = 1,
  always = 2,
};

class RurereCrash final {
 public:
  explicit RurereCrash(std::string basePath);

  // "Unknown" when the main bundle has no name; "/" becomes "-".
  static std::string getBundleName();
  static std::string clearBundleName(std::string name);

  // Returns true when some monitor is active.
  bool install();
  void uninstall();

  void sendAllReportsWithCompletion(RurereCrashReportFilterCompletion completion);
  void sendReports(RurereCrashReports reports, RurereCrashReportFilterCompletion completion);

  void deleteAllReports();
  void deleteReportWithID(std::int64_t reportID);
  std::vector<std::int64_t> reportIDs() const;
  int reportCount() const;
  std::optional<std::string> loadCrashReportJSONWithID(std::int64_t reportID) const;
  std::optional<platform::Value> reportWithIntID(std::int64_t reportID) const;
  RurereCrashReports allReports() const;
  std::optional<std::vector<std::string>> getAttachmentPaths(std::int64_t reportID) const;
  void doctorReport(platform::Value& report) const;

  // The system section of the recorder's system facts.
  platform::ValueDictionary systemInfo() const;

  // The handler the application-exception monitor publishes while it is
  // enabled (nullptr otherwise): the application object hands it an
  // exception that escaped an event handler.
  RurereCrashUncaughtExceptionHandler uncaughtExceptionHandler() const;

  // App-state counters of the recorder (zero before install).
  double activeDurationSinceLastCrash() const;
  double backgroundDurationSinceLastCrash() const;
  int launchesSinceLastCrash() const;
  int sessionsSinceLastCrash() const;
  double activeDurationSinceLaunch() const;
  double backgroundDurationSinceLaunch() const;
  int sessionsSinceLaunch() const;
  bool crashedLastLaunch() const;

  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationWillEnterForeground();
  void applicationDidEnterBackground();
  void applicationWillTerminate();

  void setMonitoring(RurereCrashMonitorType monitoring);
  RurereCrashMonitorType monitoring() const { return monitoring_; }
  void setIntrospectMemory(bool introspect);
  bool introspectMemory() const { return introspectMemory_; }
  void setMaxReportCount(int count);
  int maxReportCount() const { return maxReportCount_; }
  void setDoNotIntrospectClasses(std::vector<std::string> classes);
  // Encoded as JSON for the report writer; a value that cannot be encoded
  // is logged and leaves everything as it was.
  void setUserInfo(std::optional<platform::ValueDictionary> userInfo);
  std::optional<platform::ValueDictionary> userInfo() const;

  void setDeleteBehaviorAfterSendAll(RurereCrashDeleteBehavior behavior) {
    deleteBehavior_ = behavior;
  }
  RurereCrashDeleteBehavior deleteBehaviorAfterSendAll() const { return deleteBehavior_; }
  void setSink(std::shared_ptr<RurereCrashReportFilter> sink) { sink_ = std::move(sink); }
  std::shared_ptr<RurereCrashReportFilter> sink() const { return sink_; }
  void setBasePath(std::string basePath) { basePath_ = std::move(basePath); }
  const std::string& basePath() const { return basePath_; }
  const std::string& bundleName() const { return bundleName_; }
  void setBundleName(std::string name) { bundleName_ = std::move(name); }
  void setOnCrash(RurereCrashMonitorEventCallback onCrash) { onCrash_ = onCrash; }
  RurereCrashMonitorEventCallback onCrash() const { return onCrash_; }

  std::mutex& mutex() { return mutex_; }

 private:
  bool monitoringFromUninstalledToRestore_ = false;
  RurereCrashDeleteBehavior deleteBehavior_ = RurereCrashDeleteBehavior::always;
  RurereCrashMonitorType monitoring_ = static_cast<RurereCrashMonitorType>(0x8F);
  int maxReportCount_ = 5;
  bool introspectMemory_ = true;
  RurereCrashMonitorType monitoringWhenUninstalled_ = static_cast<RurereCrashMonitorType>(0);
  std::shared_ptr<RurereCrashReportFilter> sink_;
  std::optional<platform::ValueDictionary> userInfo_;
  RurereCrashMonitorEventCallback onCrash_ = nullptr;
  std::string bundleName_;
  std::string basePath_;
  std::vector<std::string> doNotIntrospectClasses_;
  mutable std::mutex userInfoMutex_;
  std::mutex mutex_;
};

}  // namespace rurere
