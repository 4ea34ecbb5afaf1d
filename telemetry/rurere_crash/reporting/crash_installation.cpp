/*
 * Ties a crash recorder facade to one way of sending its reports. Installing and uninstalling go
 * to the facade under its own lock. Sending first checks the required properties, then asks the
 * subclass for its sink, and only then replaces the facade's sink with a pipeline of pre-filters
 * and that sink. A failed check is reported through the completion and leaves the facade's sink as
 * it was.
 */
#include "telemetry/rurere_crash/reporting/crash_installation.h"

#include <mutex>

namespace rurere {

// crashReporter must not be null, as the methods use it unchecked. The pre-filter pipeline exists
// from the start, so filters can be added at any time before sending.
RurereCrashInstallation::RurereCrashInstallation(std::shared_ptr<RurereCrash> crashReporter,
                                                 std::vector<std::string> requiredProperties)
    : crashReporter_(std::move(crashReporter)),
      requiredProperties_(std::move(requiredProperties)),
      prependedFilters_(std::make_shared<RurereCrashReportFilterPipeline>()) {}

void RurereCrashInstallation::install(const std::string& basePath) {
  // One lock spans both calls, so no other holder of this mutex can act between setting the path
  // and installing.
  const std::lock_guard lock(crashReporter_->mutex());
  crashReporter_->setBasePath(basePath);
  crashReporter_->install();
}

void RurereCrashInstallation::uninstall() {
  const std::lock_guard lock(crashReporter_->mutex());
  crashReporter_->uninstall();
}

void RurereCrashInstallation::addPreFilter(std::shared_ptr<RurereCrashReportFilter> filter) {
  prependedFilters_->addFilter(std::move(filter));
}

std::optional<platform::Value> RurereCrashInstallation::propertyValue(
    const std::string& name) const {
  const auto found = properties_.find(name);
  if (found == properties_.end()) return std::nullopt;
  return found->second;
}

void RurereCrashInstallation::setProperty(const std::string& name, platform::Value value) {
  properties_[name] = std::move(value);
}

// Goes through the virtual propertyValue, so properties published by a subclass count too. It
// gathers all failures before returning, for example "url (property not found), key (is nil)".
std::optional<platform::Error> RurereCrashInstallation::validateProperties() const {
  std::string failures;
  for (const std::string& name : requiredProperties_) {
    const auto value = propertyValue(name);
    const char* reason = !value ? "property not found" : value->isNull() ? "is nil" : nullptr;
    if (reason == nullptr) continue;
    if (!failures.empty()) failures += ", ";
    failures += name + " (" + reason + ")";
  }
  if (failures.empty()) return std::nullopt;
  return rurere_crash_filter_error("RurereCrashInstallation",
                                   "Installation properties failed validation: " + failures);
}

// "name" becomes "user/name", while "/system/name" stays as it is.
std::string RurereCrashInstallation::makeKeyPath(const std::string& keyPath) {
  if (keyPath.empty() || keyPath[0] == '/') return keyPath;
  return "user/" + keyPath;
}

std::vector<std::string> RurereCrashInstallation::makeKeyPaths(
    const std::vector<std::string>& keyPaths) {
  std::vector<std::string> result;
  result.reserve(keyPaths.size());
  for (const auto& path : keyPaths) result.push_back(makeKeyPath(path));
  return result;
}

void RurereCrashInstallation::sendAllReportsWithCompletion(
    RurereCrashReportFilterCompletion completion) {
  if (auto error = validateProperties()) {
    if (completion) completion({}, false, std::move(error));
    return;
  }
  auto sinkFilter = sink();
  if (sinkFilter == nullptr) {
    if (completion) {
      completion(
          {}, false,
          rurere_crash_filter_error("RurereCrashInstallation",
                                    "Sink was nil (subclasses must implement method \"sink\")"));
    }
    return;
  }
  // The pre-filters go in as one nested pipeline, shared and not copied. A filter added later
  // therefore also takes part in later runs of this sink.
  crashReporter_->setSink(std::make_shared<RurereCrashReportFilterPipeline>(
      std::vector<std::shared_ptr<RurereCrashReportFilter>>{prependedFilters_,
                                                            std::move(sinkFilter)}));
  crashReporter_->sendAllReportsWithCompletion(std::move(completion));
}

}  // namespace rurere
