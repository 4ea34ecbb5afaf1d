// System queries by the dotted names the recorder uses ("hw.machine",
// "hw.model", "kern.version", "kern.osversion", "kern.boottime",
// "hw.memsize", "hw.ncpu", "hw.cputype", ...), answered from uname(2),
// sysinfo(2), the clocks, /proc and /sys. Other "kern.", "vm.", "fs." and
// "net." names are read from the matching file under /proc/sys.
//
// Async-signal-safe: no allocation, no locks, no stdio. Failures are logged
// with the recorder's logger and give 0 or a zero value. Any thread may call.
#pragma once

#include <sys/time.h>

#include <cstdint>

std::int32_t rurerecrashsysctl_int32ForName(const char* name);
std::uint64_t rurerecrashsysctl_uint64ForName(const char* name);

// Copies the text value with its terminating zero into buffer and returns its
// size including the zero; a null buffer asks only for the size. 0 on failure
// (also when the buffer is too small).
int rurerecrashsysctl_stringForName(const char* name, char* buffer, int bufferSize);
// The same for a fact not every machine has (hw.model without DMI data or a
// device tree): its absence gives 0 without a log line; other failures are
// logged.
int rurerecrashsysctl_stringForNameIfPresent(const char* name, char* buffer, int bufferSize);

// Two-level numeric names: {1 (kern), 21 (boot time)} is the only one known.
struct timeval rurerecrashsysctl_timeval(int major_cmd, int minor_cmd);
struct timeval rurerecrashsysctl_timevalForName(const char* name);

// When the current process started (wall-clock time).
struct timeval rurerecrashsysctl_currentProcessStartTime();

// The 6-byte hardware address of a network interface. The name must be a
// single interface name (no "/").
bool rurerecrashsysctl_getMacAddress(const char* name, char* macAddressBuffer);
