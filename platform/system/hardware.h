// The machine: processors, memory, boot time, uptime and hardware model.
// All functions are thread-safe and read the system on each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::system {

// Processors configured in the system (at least 1).
unsigned processorCount();
// Processors this process may run on (its affinity mask; at least 1).
unsigned activeProcessorCount();

// Memory figures in bytes.
struct MemoryStatus {
  std::uint64_t physical = 0;   // installed RAM the kernel manages (sysinfo totalram)
  std::uint64_t free = 0;       // unused right now (sysinfo freeram)
  std::uint64_t available = 0;  // could be had without swapping (MemAvailable; else free + buffers)
};

std::uint64_t physicalMemory();
MemoryStatus memoryStatus();

// When the system booted, as wall-clock time (the "btime" of /proc/stat,
// whole seconds; else derived from the clocks).
std::chrono::system_clock::time_point bootTime();

// Time since boot, including time spent suspended (CLOCK_BOOTTIME).
std::chrono::nanoseconds systemUptime();

// The hardware model from the firmware tables (DMI). Containers and some
// machines do not expose them: the fields are then empty.
struct HardwareModel {
  std::string vendor;          // sys_vendor: "LENOVO"
  std::string productName;     // product_name: "20XW0055GE", or the device-tree model
  std::string productVersion;  // product_version: "ThinkPad X1 Carbon Gen 9"

  // "vendor productName" of what is known; empty when nothing is.
  std::string description() const;
};

// Reads <dmiDirectory>/{sys_vendor,product_name,product_version}; without a
// product name, the device-tree model (boards without DMI) is used instead.
HardwareModel hardwareModel(
    const std::filesystem::path& dmiDirectory = "/sys/class/dmi/id",
    const std::filesystem::path& deviceTreeModel = "/proc/device-tree/model");

}  // namespace platform::system
