// RurereCrashInstallation: owns the crash recorder for one way of sending
// reports. It installs the recorder facade below a base path and, when asked
// to send, checks its required properties, sets a pipeline of its
// pre-filters and its sink as the facade's sink and has the facade pass all
// stored reports through it (deleting them as the facade is configured).
// Subclasses supply sink() and may publish properties through
// propertyValue(). Shares the facade; install and uninstall hold the
// facade's lock. Set-up calls from one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/reporting/report_filter.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"

namespace rurere {

class RurereCrashInstallation {
 public:
  RurereCrashInstallation(std::shared_ptr<RurereCrash> crashReporter,
                          std::vector<std::string> requiredProperties);
  virtual ~RurereCrashInstallation() = default;
  RurereCrashInstallation(const RurereCrashInstallation&) = delete;
  RurereCrashInstallation& operator=(const RurereCrashInstallation&) = delete;

  void install(const std::string& basePath);
  void uninstall();

  // The filter at the end of the pipeline; none in the base class.
  virtual std::shared_ptr<RurereCrashReportFilter> sink() { return nullptr; }
  // Runs before the filters added earlier.
  void addPreFilter(std::shared_ptr<RurereCrashReportFilter> filter);
  void sendAllReportsWithCompletion(RurereCrashReportFilterCompletion completion);

  // nullopt when every required property has a value, else the failure.
  std::optional<platform::Error> validateProperties() const;
  // "user/" before a plain name; empty texts and texts starting with "/"
  // stay as they are.
  static std::string makeKeyPath(const std::string& keyPath);
  static std::vector<std::string> makeKeyPaths(const std::vector<std::string>& keyPaths);

  // A property by name: nullopt when there is no such property, null when
  // it is not set. The base class knows the values given to setProperty.
  virtual std::optional<platform::Value> propertyValue(const std::string& name) const;
  void setProperty(const std::string& name, platform::Value value);

  const std::shared_ptr<RurereCrash>& crashReporter() const { return crashReporter_; }

 private:
  std::shared_ptr<RurereCrash> crashReporter_;
  std::vector<std::string> requiredProperties_;
  std::map<std::string, platform::Value> properties_;
  std::shared_ptr<RurereCrashReportFilterPipeline> prependedFilters_;
};

}  // namespace rurere
