/*
 * Gathers facts about the machine from sysconf, sysinfo, the kernel clocks and small files under
 * /proc, the DMI directory and the device tree. Text files go through a size-limited read and are
 * then searched line by line or trimmed. When a source fails, a second one or a neutral value (1
 * processor, 0 bytes, an empty string) takes its place, and callers get no error.
 */
#include "platform/system/hardware.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include "platform/system/file_io.h"
#include "platform/system/text_util.h"

namespace platform::system {
namespace {

constexpr std::size_t kSmallFileLimit = 4096;
constexpr std::size_t kProcFileLimit = 1024 * 1024;

std::string readTrimmed(const std::filesystem::path& path) {
  const auto text = readWholeFile(path, kSmallFileLimit);
  if (!text) return {};
  // Device-tree strings end with NUL.
  std::string_view view(*text);
  // Without a NUL, find gives npos and substr keeps the whole text, so plain files pass through
  // unchanged.
  view = view.substr(0, view.find('\0'));
  return std::string(detail::trim(view));
}

// The value of "Name:   N kB" in /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfoValue(std::string_view meminfo, std::string_view name) {
  for (const auto line : detail::splitLines(meminfo)) {
    // The colon must follow the name directly, so a longer key that merely starts with the name
    // does not match. The size test comes first to keep the index in range.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    auto rest = detail::trim(line.substr(name.size() + 1));
    std::uint64_t factor = 1;
    // For "MemAvailable:   2048 kB" the rest is "2048 kB"; cutting the unit leaves 2048, and 2048
    // * 1024 gives 2097152 bytes. A number without the unit is taken as bytes.
    if (rest.ends_with("kB")) {
      factor = 1024;
      rest = detail::trim(rest.substr(0, rest.size() - 2));
    }
    if (const auto value = detail::parseUnsigned(rest)) return *value * factor;
  }
  return std::nullopt;
}

timespec clockNow(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts;
}

std::chrono::nanoseconds toDuration(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

unsigned processorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 selects the calling thread. The call fails when the kernel's mask is larger than
  // cpu_set_t, and the count of online processors is used then.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

MemoryStatus memoryStatus() {
  MemoryStatus status;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts in blocks of mem_unit bytes. Casting before multiplying keeps the product in
    // 64 bits even where unsigned long has 32.
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    status.physical = static_cast<std::uint64_t>(info.totalram) * unit;
    status.free = static_cast<std::uint64_t>(info.freeram) * unit;
    status.available = status.free + static_cast<std::uint64_t>(info.bufferram) * unit;
  }
  if (const auto meminfo = readWholeFile("/proc/meminfo", kProcFileLimit)) {
    if (const auto available = meminfoValue(*meminfo, "MemAvailable"))
      status.available = *available;
  }
  return status;
}

std::uint64_t physicalMemory() {
  return memoryStatus().physical;
}

std::chrono::system_clock::time_point bootTime() {
  if (const auto stat = readWholeFile("/proc/stat", kProcFileLimit)) {
    for (const auto line : detail::splitLines(*stat)) {
      if (!line.starts_with("btime ")) continue;
      if (const auto seconds = detail::parseUnsigned(detail::trim(line.substr(6)))) {
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
      }
    }
  }
  // Wall-clock time minus time since boot is the moment of boot: 1000000 s less 400 s gives 999600
  // s. This result moves when the wall clock is adjusted.
  const auto sinceEpoch =
      toDuration(clockNow(CLOCK_REALTIME)) - toDuration(clockNow(CLOCK_BOOTTIME));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

std::chrono::nanoseconds systemUptime() {
  return toDuration(clockNow(CLOCK_BOOTTIME));
}

std::string HardwareModel::description() const {
  if (vendor.empty()) return productName;
  if (productName.empty()) return vendor;
  return vendor + " " + productName;
}

HardwareModel hardwareModel(const std::filesystem::path& dmiDirectory,
                            const std::filesystem::path& deviceTreeModel) {
  HardwareModel model;
  model.vendor = readTrimmed(dmiDirectory / "sys_vendor");
  model.productName = readTrimmed(dmiDirectory / "product_name");
  model.productVersion = readTrimmed(dmiDirectory / "product_version");
  // Only the product name has this fallback; the vendor may stay empty, and description() then
  // returns the name alone.
  if (model.productName.empty()) model.productName = readTrimmed(deviceTreeModel);
  return model;
}

}  // namespace platform::system
