// The crash recorder's plain-function API: installation under one
// directory, the monitoring mask, the settings and report-store operations
// it forwards, reading a report back, and the event callback that writes the
// report of a crash.
//
// Everything except rurerecrash_on_crash runs on ordinary threads (the SDK's
// start-up and the object layer). rurerecrash_on_crash runs on the fatal
// path with every other thread stopped: it allocates nothing and takes no
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"

// Lays out "<installPath>/Reports" and "<installPath>/Data", starts the
// helpers and applies the stored mask; returns the active mask. A second
// call while installed only returns the stored mask.
RurereCrashMonitorType rurerecrash_install_at_path(const char* appName, const char* installPath);
// Stores the mask; once installed also applies it and returns what is
// active.
RurereCrashMonitorType rurerecrash_set_monitoring(RurereCrashMonitorType monitors);
// Forgets the event callback and stops the helper thread; the monitors stay
// as they are.
void rurerecrash_uninstall_recorder();

void rurerecrash_set_user_info_json(const char* userInfoJSON);
void rurerecrash_set_introspect_memory(bool introspectMemory);
void rurerecrash_set_do_not_introspect_classes(const char** doNotIntrospectClasses, int length);

void rurerecrash_set_max_report_count(int maxReportCount);
int rurerecrash_report_count();
int rurerecrash_report_ids(std::int64_t* reportIDs, int count);
void rurerecrash_delete_all_reports();
void rurerecrash_delete_report_with_id(std::int64_t reportID);

void rurerecrash_notify_app_active(bool isActive);
void rurerecrash_notify_app_in_foreground(bool isInForeground);
void rurerecrash_notify_app_terminate();

// The fixed report text, or nullopt (logged) for a negative ID, a missing
// report or one that cannot be fixed.
std::optional<std::string> rurerecrash_readReport(std::int64_t reportID);

// The event callback: saves the app state, then writes a standard report to
// a new path, or, for a crash during crash handling, a recrash report over
// the report being written.
void rurerecrash_on_crash(RurereCrash_MonitorContext* monitorContext);
