/*
 * Reads the tracer's process ID from the kernel's status file; nonzero means a debugger is
 * attached, and a failed read counts as none.
 */
#include "telemetry/Sources/RurereCrash/Recording/Tools/debug.h"

#include <cerrno>
#include <cstdint>

#include "telemetry/Sources/RurereCrash/Recording/Tools/logger.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/proc_files.h"

bool rurerecrashdebug_isBeingTraced() {
  std::int64_t tracer = 0;
  if (!rurerecrash_scanKeyedNumber("/proc/self/status", "TracerPid:", &tracer)) {
    RURERECRASH_LOG_ERROR("sysctl: %s", rurerecrash_strerror(errno != 0 ? errno : EINVAL));
    return false;
  }
  return tracer != 0;
}
