/*
 * Answers questions about the process and system by reading /proc/self/status afresh on each call
 * or asking the platform layer, and forwards the image cache's start and stop to the recorder.
 * Nothing is cached here, so each figure is that of the moment.
 */
#include "telemetry/Sources/Rurere/crash/crash_wrapper.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "platform/system/hardware.h"
#include "telemetry/Sources/RurereCrash/Recording/Tools/binary_images.h"

namespace rurere {
namespace {

// The kB figure of a "Key:   123 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key has to start the line and include its colon, or a longer key with the same beginning
    // would match too.
    if (line.rfind(key, 0) != 0) continue;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t kilobytes = 0;
    bool any = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // For "RssAnon:  2048 kB" the digits build 2, 20, 204, 2048, and the result is 2048 * 1024 =
      // 2097152 bytes.
      kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(line[i] - '0');
      any = true;
    }
    if (!any) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<RurereCrashWrapper> RurereCrashWrapper::sharedInstance() {
  static const auto instance = std::make_shared<RurereCrashWrapper>();
  return instance;
}

bool RurereCrashWrapper::crashedLastLaunch() const {
  return false;
}

std::uint64_t RurereCrashWrapper::freeMemorySize() const {
  return platform::system::memoryStatus().free;
}

std::uint64_t RurereCrashWrapper::appMemorySize() const {
  const auto anonymous = statusBytes("RssAnon:");
  if (!anonymous) return 0;
  // A missing swap line counts as zero, while a missing resident figure makes the whole answer 0.
  // The two come from separate reads of the file, so they may be moments apart.
  return *anonymous + statusBytes("VmSwap:").value_or(0);
}

void RurereCrashWrapper::startBinaryImageCache() {
  binary_image_cache_start();
}

void RurereCrashWrapper::stopBinaryImageCache() {
  binary_image_cache_stop();
}

bool RurereCrashWrapper::isBeingTraced() const {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) != 0) continue;
    // Index 10 is just past "TracerPid:". A nonzero digit anywhere means a tracer: "0" gives
    // false, "1200" gives true at its first digit.
    for (std::size_t i = 10; i < line.size(); ++i) {
      if (line[i] >= '1' && line[i] <= '9') return true;
    }
    return false;
  }
  return false;
}

bool RurereCrashWrapper::isApplicationInForeground() const {
  return true;
}

}  // namespace rurere
