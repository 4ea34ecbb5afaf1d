/*
 * Answers both questions straight from the kernel: a gettid system call for the ID, and the
 * thread's comm file under /proc for the name.
 */
#include "telemetry/Sources/RurereCrash/Recording/Tools/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "telemetry/Sources/RurereCrash/Recording/Tools/format.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/proc_files.h"

rurerecrash_thread_t current_mach_thread() {
  return static_cast<rurerecrash_thread_t>(::syscall(SYS_gettid));
}

bool mach_thread_name(rurerecrash_thread_t thread, char* buffer, std::size_t bufferLength) {
  // One character and its terminator need two bytes.
  if (bufferLength < 2) return false;
  char path[64];
  rurerecrash_format(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(thread));
  return rurerecrash_readSmallFile(path, buffer, bufferLength) >= 0;
}
