// The crash report store: one directory of report files named
// "<app>-report-<16 hex digits>.json", the next report path for the crash
// handler, and listing, counting, reading and deleting for later launches.
//
// initialize, count, ids, read and delete_all take the store's mutex and may
// allocate: ordinary threads only. next_report_path takes no lock and
// allocates nothing (the ID counter is atomic): it is the one call the crash
// handler makes. The application name is reduced to one safe file-name
// component before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr int RURERECRASH_MAX_PATH_LENGTH = 500;

void report_store_initialize(const char* appName, const char* reportsPath);
// Writes the path of a fresh report ID into a buffer of 500 bytes; returns
// the ID. IDs are 64-bit, start at the microsecond clock and grow; the
// writer takes the next one when its exclusive create finds the file.
std::int64_t report_store_next_report_path(char* crashReportPathBuffer);
int report_store_report_count();
// Up to `count` IDs in ascending order; returns how many were stored.
int report_store_report_ids(std::int64_t* reportIDs, int count);
// The report's text (its last 2,000,000 bytes), or nullopt.
std::optional<std::string> report_store_read_report(std::int64_t reportID);
void report_store_delete_report(std::int64_t reportID);
void report_store_delete_all();
void report_store_set_max_report_count(int maxReportCount);
// The path of a report or of its attachments directory (500-byte buffers).
void report_store_report_path(std::int64_t reportID, char* pathBuffer);
void report_store_attachments_path(std::int64_t reportID, char* pathBuffer);
// The attachments directory of the report at that full path (ID 0 when the
// path is not one of the store's report paths).
void report_store_attachments_path_for_report(const char* reportPath, char* pathBuffer);
// The ID a file name carries (0 is a valid ID), -1 when it is not a report
// name of this app.
std::int64_t report_store_report_id_from_filename(const char* filename);
