/*
 * Takes memory and CPU readings of the own process from /proc and system calls. Memory is read
 * afresh each time, while CPU usage is a difference between two readings, so the object keeps the
 * previous CPU and wall times under mutex_. All callers of one object share that baseline: each
 * call measures the time since the last call by anyone.
 */
#include "telemetry/Sources/Rurere/performance/Profiling/system_wrapper.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "telemetry/Sources/Rurere/core/errors.h"

namespace rurere {
namespace {

std::uint64_t nanoseconds(const timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(time.tv_nsec);
}

std::uint64_t nanoseconds(const timeval& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(time.tv_usec) * 1'000ULL;
}

// The whole (short) file, or an empty text.
std::string readProcFile(const char* path) {
  std::string text;
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return text;
  char buffer[1024];
  for (;;) {
    // An interrupted read is retried. Another read error ends the loop and returns the text
    // gathered so far.
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return text;
}

// Nanoseconds since boot at which the process started, from field 22 of
// /proc/self/stat; 0 when it cannot be read.
std::uint64_t processStartSinceBootNs() {
  const std::string stat = readProcFile("/proc/self/stat");
  // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name start with the state, field 3.
  std::size_t position = close + 2;
  // Skips nineteen spaces, from field 3 to the start of field 22.
  for (int field = 3; field < 22; ++field) {
    position = stat.find(' ', position);
    if (position == std::string::npos) return 0;
    ++position;
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(stat.data() + position, stat.data() + stat.size(), ticks).ec != std::errc{}) {
    return 0;
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return 0;
  // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
  return ticks * (1'000'000'000ULL / static_cast<std::uint64_t>(perSecond));
}

}  // namespace

std::uint64_t RurereSystemWrapper::memoryFootprintBytes(std::optional<platform::Error>* error) {
  const std::string statm = readProcFile("/proc/self/statm");
  // "size resident shared text lib data dt", in pages.
  const auto space = statm.find(' ');
  std::uint64_t pages = 0;
  // The npos test must come first, as the parse starts one past the space. "5000 1200 ..." yields
  // 1200 pages, or 4,915,200 bytes with 4096-byte pages.
  if (space == std::string::npos ||
      std::from_chars(statm.data() + space + 1, statm.data() + statm.size(), pages).ec !=
          std::errc{}) {
    if (error != nullptr) {
      *error = error_with_description(RurereError::kernel, "Could not read /proc/self/statm");
    }
    return 0;
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> RurereSystemWrapper::cpuUsageWithError(
    std::optional<platform::Error>* error) {
  rusage usage{};
  timespec now{};
  // CLOCK_BOOTTIME counts from boot, as the start time in /proc/self/stat does, so the two can be
  // subtracted.
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    if (error != nullptr) {
      *error = error_with_kern_return(RurereError::kernel, "Could not read the CPU time", errno);
    }
    return std::nullopt;
  }
  const std::uint64_t cpu = nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
  const std::uint64_t wall = nanoseconds(now);
  const std::lock_guard lock(mutex_);
  if (previousWallTimeNs_ == 0) {
    previousWallTimeNs_ = processStartSinceBootNs();
    previousCPUTimeNs_ = 0;
  }
  // Threads take their readings before the lock and may enter out of order; clamping to 0 keeps
  // the unsigned subtraction from wrapping.
  const std::uint64_t elapsed = wall > previousWallTimeNs_ ? wall - previousWallTimeNs_ : 0;
  const std::uint64_t used = cpu > previousCPUTimeNs_ ? cpu - previousCPUTimeNs_ : 0;
  previousWallTimeNs_ = wall;
  previousCPUTimeNs_ = cpu;
  if (elapsed == 0) return 0.0;
  // 50 ms of CPU time in 200 ms gives 25; several busy threads can exceed 100, as 300 ms in 200 ms
  // gives 150.
  return 100.0 * static_cast<double>(used) / static_cast<double>(elapsed);
}

std::optional<std::uint64_t> RurereSystemWrapper::cpuEnergyUsageWithError(
    std::optional<platform::Error>*) {
  return std::nullopt;
}

}  // namespace rurere
