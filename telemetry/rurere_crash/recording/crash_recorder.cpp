#include "telemetry/rurere_crash/recording/crash_recorder.h"

#include <cerrno>
#include <cstring>

#include "platform/dispatch/worker_hooks.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/report_fixer.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/recording/report_writer.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/objects.h"
#include "telemetry/rurere_crash/recording/tools/thread_signal_stack.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace {

bool g_installed = false;
RurereCrashMonitorType g_monitoring = RurereCrashMonitorTypeAll;
char g_lastCrashReportFilePath[RURERECRASH_MAX_PATH_LENGTH];

// Another process of the same app (or an old report) may hold an ID: the
// exclusive create then fails with EEXIST and the next ID is taken.
void writeStandardReport(const RurereCrash_MonitorContext* monitorContext) {
  constexpr int kMaxAttempts = 64;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    report_store_next_report_path(g_lastCrashReportFilePath);
    if (rurerecrashreport_write_standard_report(monitorContext, g_lastCrashReportFilePath)) return;
    if (errno != EEXIST) return;
  }
}

}  // namespace

RurereCrashMonitorType rurerecrash_install_at_path(const char* appName, const char* installPath) {
  if (g_installed) return g_monitoring;
  g_installed = true;

  char path[RURERECRASH_MAX_PATH_LENGTH];
  rurerecrash_format(path, sizeof path, "%s/Reports", installPath);
  rurerecrashfu_makePath(path);
  report_store_initialize(appName, path);

  rurerecrash_format(path, sizeof path, "%s/Data", installPath);
  rurerecrashfu_makePath(path);
  rurerecrash_format(path, sizeof path, "%s/Data/CrashState.json", installPath);
  crashstate_initialize(path);

  // Threads started from now on can report their own stack overflow, and
  // so can the global queue's workers, which often predate the install.
  rurerecrash_enable_thread_signal_stacks();
  platform::dispatch::setWorkerThreadHooks(rurerecrash_adopt_thread_signal_stack,
                                           rurerecrash_release_thread_signal_stack);

  // What the fatal path reads instead of asking the loader and /proc.
  rurerecrash_prepare_thread_listing();
  binary_image_cache_start();
  cxx_objects_init();
  rurerecrashmc_install_thread_suspension();
  rurerecrashccd_init(60);
  // The crash state and the report write fractions; the first fraction
  // formatted maps the conversion's code and tables (the install's own
  // state has only zeros, which take a shortcut). Better now than in the
  // handler.
  char warmUp[32];
  rurerecrash_format(warmUp, sizeof warmUp, "%lg %lg", 1234.56789, 0.000123456789);

  monitor_set_event_callback(rurerecrash_on_crash);
  return rurerecrash_set_monitoring(g_monitoring);
}

RurereCrashMonitorType rurerecrash_set_monitoring(RurereCrashMonitorType monitors) {
  g_monitoring = monitors;
  if (!g_installed) return monitors;
  monitor_set_active_monitors(monitors);
  return monitor_active_monitors();
}

void rurerecrash_uninstall_recorder() {
  monitor_set_event_callback(nullptr);
  g_installed = false;
  rurerecrashccd_close();
  mach_exception_stop_threads();
  // Threads started from now on are the host's alone; workers that have a
  // stack still free it when they end.
  rurerecrash_disable_thread_signal_stacks();
  platform::dispatch::setWorkerThreadHooks(nullptr, rurerecrash_release_thread_signal_stack);
}

void rurerecrash_set_user_info_json(const char* userInfoJSON) {
  rurerecrashreport_set_user_info_json(userInfoJSON);
}

void rurerecrash_set_introspect_memory(bool introspectMemory) {
  rurerecrashreport_set_introspect_memory(introspectMemory);
}

void rurerecrash_set_do_not_introspect_classes(const char** doNotIntrospectClasses, int length) {
  rurerecrashreport_setDoNotIntrospectClasses(doNotIntrospectClasses, length);
}

void rurerecrash_set_max_report_count(int maxReportCount) {
  report_store_set_max_report_count(maxReportCount);
}

int rurerecrash_report_count() {
  return report_store_report_count();
}

int rurerecrash_report_ids(std::int64_t* reportIDs, int count) {
  return report_store_report_ids(reportIDs, count);
}

void rurerecrash_delete_all_reports() {
  report_store_delete_all();
}

void rurerecrash_delete_report_with_id(std::int64_t reportID) {
  report_store_delete_report(reportID);
}

void rurerecrash_notify_app_active(bool isActive) {
  crashstate_notify_app_active(isActive);
}

void rurerecrash_notify_app_in_foreground(bool isInForeground) {
  crashstate_notify_app_in_foreground(isInForeground);
}

void rurerecrash_notify_app_terminate() {
  crashstate_notify_app_terminate();
}

std::optional<std::string> rurerecrash_readReport(std::int64_t reportID) {
  if (reportID < 0) {
    RURERECRASH_LOG_ERROR("Report ID was %llx", static_cast<unsigned long long>(reportID));
    return std::nullopt;
  }
  const std::optional<std::string> rawReport = report_store_read_report(reportID);
  if (!rawReport) {
    RURERECRASH_LOG_ERROR("Failed to load report ID %llx",
                          static_cast<unsigned long long>(reportID));
    return std::nullopt;
  }
  std::optional<std::string> fixedReport = rurerecrashcrf_fixupCrashReport(*rawReport);
  if (!fixedReport) {
    RURERECRASH_LOG_ERROR("Failed to fixup report ID %llx",
                          static_cast<unsigned long long>(reportID));
  }
  return fixedReport;
}

void rurerecrash_on_crash(RurereCrash_MonitorContext* monitorContext) {
  // The crash is marked first: whatever fails after this, the next start
  // knows that this run crashed.
  crashstate_notify_app_crash();
  // The system-info monitor is outside the registry's table, so the event
  // gets its section here (it adds nothing while disabled).
  const RurereCrashMonitorAPI* system = rurerecrashcm_system_getAPI();
  if (system->isEnabled()) system->addContextualInfoToEvent(monitorContext);
  if (!monitorContext->crashedDuringCrashHandling || g_lastCrashReportFilePath[0] == '\0') {
    writeStandardReport(monitorContext);
  } else {
    rurerecrashreport_writeRecrashReport(monitorContext, g_lastCrashReportFilePath);
  }
}
