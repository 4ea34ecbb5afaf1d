/*
 * Wraps the process-wide recorder's C functions in an object that keeps its own copy of the
 * settings and turns stored reports into Value trees. Stored reports flow from reportIDs through
 * reportWithIntID, which loads the JSON, decodes it, adds attachment paths and a diagnosis, and
 * then through allReports into the sink. Setters update the member and the recorder together, so
 * later reads come from the member without asking the recorder. A base path must be set before
 * install, and uninstall remembers the active monitors so that a later install can bring them
 * back.
 */
#include "telemetry/rurere_crash/reporting/rurere_crash.h"

#include <algorithm>
#include <filesystem>

#include "platform/system/bundle.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/json_codec.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/reporting/crash_doctor.h"

namespace rurere {
namespace {

using platform::Value;

// May be null, so the counter getters below check it and answer 0 or false instead.
const RurereCrash_AppState* appState() {
  return crashstate_current();
}

}  // namespace

RurereCrash::RurereCrash(std::string basePath)
    : bundleName_(getBundleName()), basePath_(std::move(basePath)) {}

std::string RurereCrash::getBundleName() {
  std::string name = platform::system::mainBundle().name;
  if (name.empty()) name = "Unknown";
  return clearBundleName(std::move(name));
}

// install uses the name as a single path component, so a slash would add a directory level: "A/B"
// becomes "A-B".
std::string RurereCrash::clearBundleName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// Success is judged by the monitor set the recorder hands back, so zero active monitors counts as
// failure. The directory is built from the main bundle's name rather than bundleName_, so
// setBundleName changes the name given to the recorder but not where reports are stored.
bool RurereCrash::install() {
  if (basePath_.empty()) {
    RURERECRASH_LOG_ERROR("Failed to initialize crash handler. Crash reporting disabled.");
    return false;
  }
  // Undoes the setMonitoring(0) of an earlier uninstall before the recorder starts again. Clearing
  // both members makes the restore happen once, so a later install keeps whatever setMonitoring
  // has chosen since.
  if (monitoringFromUninstalledToRestore_ && monitoringWhenUninstalled_ != 0) {
    setMonitoring(monitoringWhenUninstalled_);
    monitoringWhenUninstalled_ = 0;
    monitoringFromUninstalledToRestore_ = false;
  }
  const std::string installPath =
      (std::filesystem::path(basePath_) / "RurereCrash" / getBundleName()).string();
  monitoring_ = rurerecrash_install_at_path(bundleName_.c_str(), installPath.c_str());
  return monitoring_ != 0;
}

// The monitor set has to be saved first, because setMonitoring(0) overwrites monitoring_. The
// crash callback is dropped here and install does not bring it back.
void RurereCrash::uninstall() {
  monitoringWhenUninstalled_ = monitoring_;
  setMonitoring(0);
  monitoringFromUninstalledToRestore_ = true;
  onCrash_ = nullptr;
  rurerecrash_uninstall_recorder();
}

// The callback captures this, so the object must still exist when the sink completes.
// deleteBehavior_ is read at that moment, not when sending starts.
void RurereCrash::sendAllReportsWithCompletion(RurereCrashReportFilterCompletion completion) {
  sendReports(allReports(), [this, completion = std::move(completion)](
                                RurereCrashReports reports, bool completed,
                                std::optional<platform::Error> error) {
    if (error) {
      RURERECRASH_LOG_ERROR("Failed to send reports: %s", error->localizedDescription().c_str());
    }
    // Deletion comes before the caller's completion, which still receives the reports in memory.
    // With "always" a failed send deletes too; with "onSuccess" the completed flag decides, even
    // if an error came along with it.
    if ((deleteBehavior_ == RurereCrashDeleteBehavior::onSuccess && completed) ||
        deleteBehavior_ == RurereCrashDeleteBehavior::always) {
      deleteAllReports();
    }
    if (completion) completion(std::move(reports), completed, std::move(error));
  });
}

// An empty list is checked before the sink, so having nothing to send succeeds even with no sink
// set. Without a sink, the reports go back to the caller with completed false and an error.
// Otherwise the sink takes over both the reports and the duty to call completion.
void RurereCrash::sendReports(RurereCrashReports reports,
                              RurereCrashReportFilterCompletion completion) {
  if (reports.empty()) {
    if (completion) completion(std::move(reports), true, std::nullopt);
    return;
  }
  if (sink_ == nullptr) {
    if (completion) {
      completion(std::move(reports), false,
                 rurere_crash_filter_error("RurereCrash", "No sink set. Crash reports not sent."));
    }
    return;
  }
  sink_->filterReports(std::move(reports), std::move(completion));
}

void RurereCrash::deleteAllReports() {
  rurerecrash_delete_all_reports();
}

void RurereCrash::deleteReportWithID(std::int64_t reportID) {
  rurerecrash_delete_report_with_id(reportID);
}

// The count and the IDs come from two separate calls, so the second may give fewer than the first
// promised. With a count of 3 and 2 IDs written, the vector shrinks to 2; a negative result from
// either call gives an empty list.
std::vector<std::int64_t> RurereCrash::reportIDs() const {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(std::max(0, rurerecrash_report_count())));
  const int got = rurerecrash_report_ids(ids.data(), static_cast<int>(ids.size()));
  ids.resize(static_cast<std::size_t>(std::clamp(got, 0, static_cast<int>(ids.size()))));
  return ids;
}

int RurereCrash::reportCount() const {
  return rurerecrash_report_count();
}

std::optional<std::string> RurereCrash::loadCrashReportJSONWithID(std::int64_t reportID) const {
  return rurerecrash_readReport(reportID);
}

std::optional<Value> RurereCrash::reportWithIntID(std::int64_t reportID) const {
  const auto json = loadCrashReportJSONWithID(reportID);
  if (!json) return std::nullopt;
  std::optional<platform::Error> error;
  auto report = RurereCrashJSONCodec::decode(*json, 7, &error);
  // A decoding error alone does not reject the report: whatever was decoded is kept as long as it
  // is a dictionary.
  if (error) {
    RURERECRASH_LOG_ERROR("Encountered error loading crash report %llx: %s",
                          static_cast<unsigned long long>(reportID),
                          error->localizedDescription().c_str());
  }
  if (!report || !report->isDictionary()) {
    RURERECRASH_LOG_ERROR("Could not load crash report");
    return std::nullopt;
  }
  // The key is added only when there is at least one file, so a report without attachments has no
  // "attachments" entry from here.
  if (auto attachments = getAttachmentPaths(reportID); attachments && !attachments->empty()) {
    Value::Array paths(attachments->begin(), attachments->end());
    (*report)["attachments"] = Value(std::move(paths));
  }
  doctorReport(*report);
  return report;
}

// A report that cannot be loaded is skipped, so the result can be shorter than reportIDs and
// positions in the two need not match.
RurereCrashReports RurereCrash::allReports() const {
  RurereCrashReports reports;
  for (const std::int64_t id : reportIDs()) {
    if (auto report = reportWithIntID(id)) reports.push_back(std::move(*report));
  }
  return reports;
}

// No directory gives nullopt, while an existing but empty directory gives an empty vector. The
// paths are sorted because directory iteration has no specified order.
std::optional<std::vector<std::string>> RurereCrash::getAttachmentPaths(
    std::int64_t reportID) const {
  char directory[RURERECRASH_MAX_PATH_LENGTH] = {};
  report_store_attachments_path(reportID, directory);
  std::error_code ec;
  if (directory[0] == '\0' || !std::filesystem::is_directory(directory, ec)) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    paths.push_back(std::string(directory) + "/" + entry.path().filename().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Both diagnoses are made from outer, taken before either is written, so the first never becomes
// input to the second. A missing or non-dictionary "crash" section is left alone, and no key is
// added when the doctor has no diagnosis.
void RurereCrash::doctorReport(Value& report) const {
  const RurereCrashDoctor doctor;
  const Value outer = report;
  auto setDiagnosis = [&](Value* crash) {
    if (crash == nullptr || !crash->isDictionary()) return;
    if (auto diagnosis = doctor.diagnoseCrash(outer))
      (*crash)["diagnosis"] = Value(std::move(*diagnosis));
  };
  setDiagnosis(report.find("crash"));
  if (Value* recrash = report.find("recrash_report")) setDiagnosis(recrash->find("crash"));
}

RurereCrashUncaughtExceptionHandler RurereCrash::uncaughtExceptionHandler() const {
  return rurerecrash_uncaught_exception_handler();
}

platform::ValueDictionary RurereCrash::systemInfo() const {
  RurereCrash_MonitorContext context{};
  rurerecrashcm_system_copy(&context);
  const auto& s = context.System;
  platform::ValueDictionary info;
  // Leaves out the key when the string is null, so callers must expect text entries to be absent.
  // Numbers and flags are stored regardless, as zero or false if the zero-initialized context was
  // not filled in.
  auto text = [&info](const char* key, const char* value) {
    if (value != nullptr) info[key] = Value(value);
  };
  text("systemName", s.systemName);
  text("systemVersion", s.systemVersion);
  text("machine", s.machine);
  text("model", s.model);
  text("kernelVersion", s.kernelVersion);
  text("osVersion", s.osVersion);
  info["isJailbroken"] = Value(s.isJailbroken);
  text("bootTime", s.bootTime);
  text("appStartTime", s.appStartTime);
  text("executablePath", s.executablePath);
  text("executableName", s.executableName);
  text("bundleID", s.bundleID);
  text("bundleName", s.bundleName);
  text("bundleVersion", s.bundleVersion);
  text("bundleShortVersion", s.bundleShortVersion);
  text("appID", s.appID);
  text("cpuArchitecture", s.cpuArchitecture);
  info["cpuType"] = Value(s.cpuType);
  info["cpuSubType"] = Value(s.cpuSubType);
  info["binaryCPUType"] = Value(s.binaryCPUType);
  info["binaryCPUSubType"] = Value(s.binaryCPUSubType);
  text("processName", s.processName);
  info["processID"] = Value(s.processID);
  info["parentProcessID"] = Value(s.parentProcessID);
  text("deviceAppHash", s.deviceAppHash);
  text("buildType", s.buildType);
  info["memorySize"] = Value(s.memorySize);
  info["freeMemorySize"] = Value(s.freeMemory);
  info["usableMemorySize"] = Value(s.usableMemory);
  return info;
}

double RurereCrash::activeDurationSinceLastCrash() const {
  return appState() ? appState()->activeDurationSinceLastCrash : 0;
}
double RurereCrash::backgroundDurationSinceLastCrash() const {
  return appState() ? appState()->backgroundDurationSinceLastCrash : 0;
}
int RurereCrash::launchesSinceLastCrash() const {
  return appState() ? appState()->launchesSinceLastCrash : 0;
}
int RurereCrash::sessionsSinceLastCrash() const {
  return appState() ? appState()->sessionsSinceLastCrash : 0;
}
double RurereCrash::activeDurationSinceLaunch() const {
  return appState() ? appState()->activeDurationSinceLaunch : 0;
}
double RurereCrash::backgroundDurationSinceLaunch() const {
  return appState() ? appState()->backgroundDurationSinceLaunch : 0;
}
int RurereCrash::sessionsSinceLaunch() const {
  return appState() ? appState()->sessionsSinceLaunch : 0;
}
bool RurereCrash::crashedLastLaunch() const {
  return appState() ? appState()->crashedLastLaunch : false;
}

// Active and foreground are reported as separate states: resigning active and then becoming active
// again sends no foreground notice.
void RurereCrash::applicationDidBecomeActive() {
  rurerecrash_notify_app_active(true);
}
void RurereCrash::applicationWillResignActive() {
  rurerecrash_notify_app_active(false);
}
void RurereCrash::applicationWillEnterForeground() {
  rurerecrash_notify_app_in_foreground(true);
}
void RurereCrash::applicationDidEnterBackground() {
  rurerecrash_notify_app_in_foreground(false);
}
void RurereCrash::applicationWillTerminate() {
  rurerecrash_notify_app_terminate();
}

// Keeps the set the recorder answers with, not the one asked for, so monitoring() can differ from
// the argument.
void RurereCrash::setMonitoring(RurereCrashMonitorType monitoring) {
  monitoring_ = rurerecrash_set_monitoring(monitoring);
}

void RurereCrash::setIntrospectMemory(bool introspect) {
  introspectMemory_ = introspect;
  rurerecrash_set_introspect_memory(introspect);
}

void RurereCrash::setMaxReportCount(int count) {
  maxReportCount_ = count;
  rurerecrash_set_max_report_count(count);
}

// The pointers are taken from the member's strings after the move, so they stay valid until the
// next call replaces the list. The pointer array itself lives only until this method returns. An
// empty list is passed as null with a count of 0.
void RurereCrash::setDoNotIntrospectClasses(std::vector<std::string> classes) {
  doNotIntrospectClasses_ = std::move(classes);
  std::vector<const char*> names;
  for (const auto& name : doNotIntrospectClasses_) names.push_back(name.c_str());
  rurerecrash_set_do_not_introspect_classes(names.empty() ? nullptr : names.data(),
                                            static_cast<int>(names.size()));
}

void RurereCrash::setUserInfo(std::optional<platform::ValueDictionary> userInfo) {
  // Held across encoding and both updates, so two concurrent setters cannot leave userInfo_ with
  // one value and the recorder with the other.
  const std::lock_guard lock(userInfoMutex_);
  std::optional<std::string> json;
  if (userInfo) {
    std::optional<platform::Error> error;
    json =
        RurereCrashJSONCodec::encode(Value(*userInfo), RurereCrashJSONEncodeOptionSorted, &error);
    if (!json) {
      RURERECRASH_LOG_ERROR("Could not serialize user info: %s",
                            error ? error->localizedDescription().c_str() : "");
      return;
    }
  }
  userInfo_ = std::move(userInfo);
  // Passing nullopt skips the encoding and hands the recorder null, which is distinct from an
  // empty dictionary's JSON.
  rurerecrash_set_user_info_json(json ? json->c_str() : nullptr);
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// value.
std::optional<platform::ValueDictionary> RurereCrash::userInfo() const {
  const std::lock_guard lock(userInfoMutex_);
  return userInfo_;
}

}  // namespace rurere
