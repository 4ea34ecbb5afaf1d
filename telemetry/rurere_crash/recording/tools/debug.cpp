/*
 * Reports a tracer when the TracerPid field of the process status is not 0; an unreadable status
 * is logged and counts as untraced.
 */
#include "telemetry/rurere_crash/recording/tools/debug.h"

#include <cerrno>
#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/proc_files.h"

bool rurerecrashdebug_isBeingTraced() {
  std::int64_t tracer = 0;
  if (!rurerecrash_scanKeyedNumber("/proc/self/status", "TracerPid:", &tracer)) {
    RURERECRASH_LOG_ERROR("sysctl: %s", rurerecrash_strerror(errno != 0 ? errno : EINVAL));
    return false;
  }
  return tracer != 0;
}
