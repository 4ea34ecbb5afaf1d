// The crash report writer: one JSON document per crash, written from inside
// the crashing process (the standard report), or, when the process crashes
// again while writing, a minimal report that embeds what the first attempt
// wrote (the recrash report).
//
// The writers run on the crash-handling thread with every other thread
// suspended: no allocation, no locks, a 1024-byte output buffer, every
// foreign memory read through the safe copy. The settings are changed from
// ordinary threads (the user-information copy under a mutex).
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"
#include "telemetry/rurere_crash/recording/tools/json.h"

// Element operations over one encode context; the name is ignored inside
// arrays. Text-file elements read the file through small stack buffers.
struct RurereCrashReportWriter {
  void (*addBooleanElement)(const RurereCrashReportWriter* writer, const char* name, bool value);
  void (*addFloatingPointElement)(const RurereCrashReportWriter* writer, const char* name,
                                  double value);
  void (*addIntegerElement)(const RurereCrashReportWriter* writer, const char* name,
                            std::int64_t value);
  void (*addUIntegerElement)(const RurereCrashReportWriter* writer, const char* name,
                             std::uint64_t value);
  void (*addStringElement)(const RurereCrashReportWriter* writer, const char* name,
                           const char* value);
  void (*addTextFileElement)(const RurereCrashReportWriter* writer, const char* name,
                             const char* filePath);
  void (*addTextFileLinesElement)(const RurereCrashReportWriter* writer, const char* name,
                                  const char* filePath);
  void (*addJSONFileElement)(const RurereCrashReportWriter* writer, const char* name,
                             const char* filePath, bool closeLastContainer);
  void (*addDataElement)(const RurereCrashReportWriter* writer, const char* name, const char* value,
                         int length);
  void (*beginDataElement)(const RurereCrashReportWriter* writer, const char* name);
  void (*appendDataElement)(const RurereCrashReportWriter* writer, const char* value, int length);
  void (*endDataElement)(const RurereCrashReportWriter* writer);
  void (*addUUIDElement)(const RurereCrashReportWriter* writer, const char* name,
                         const unsigned char* value);
  void (*addJSONElement)(const RurereCrashReportWriter* writer, const char* name,
                         const char* jsonElement, bool closeLastContainer);
  void (*beginObject)(const RurereCrashReportWriter* writer, const char* name);
  void (*beginArray)(const RurereCrashReportWriter* writer, const char* name);
  void (*endContainer)(const RurereCrashReportWriter* writer);
  RurereCrashJSONEncodeContext* context;
};

// Writes the standard report to a new file at path. False (with errno set,
// EEXIST when the file is there already) when the file cannot be created;
// nothing is written then.
bool rurerecrashreport_write_standard_report(const RurereCrash_MonitorContext* monitorContext,
                                             const char* path);
// Moves the report at path aside, writes a minimal report there that embeds
// the old one, and removes the old one.
void rurerecrashreport_writeRecrashReport(const RurereCrash_MonitorContext* monitorContext,
                                          const char* path);

// A copy of the JSON text is kept for the "user" section; null clears.
void rurerecrashreport_set_user_info_json(const char* userInfoJSON);
void rurerecrashreport_set_introspect_memory(bool shouldIntrospectMemory);
// Objects of these classes are written without their contents; an empty or
// null list clears it.
void rurerecrashreport_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length);
