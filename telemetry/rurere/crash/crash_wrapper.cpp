/*
 * Answers questions about the last crash, the app's state and its memory use, and builds the os,
 * device and app contexts for a scope. Crash history comes from the report reader and the
 * recorder's current crash state, while memory figures are read from the system on each call. The
 * recorder's system information is fetched once and then reused by scopeContexts, which
 * enrichScope walks to hand each context to a callback. Absent source values are left out of the
 * contexts instead of being written as null or empty text.
 */
#include "telemetry/rurere/crash/crash_wrapper.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "platform/runtime/no_destructor.h"
#include "platform/system/bundle.h"
#include "platform/system/file_io.h"
#include "platform/system/hardware.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/debug.h"

namespace rurere {
namespace {

using platform::Value;

// The kB figure of a "Key:   123 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> statusBytes(const std::string& key) {
  const auto status = platform::system::readWholeFile("/proc/self/status", 1024 * 1024);
  if (!status) return std::nullopt;
  std::string_view rest = *status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may have no newline. Without the npos check, end + 1 would wrap to 0, rest
    // would never shrink and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Callers include the colon in the key, so a field whose name merely starts the same way does
    // not match.
    if (!line.starts_with(key)) continue;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t kilobytes = 0;
    // Tells a real figure of 0 from a line without digits, which gives nullopt. A line with 12 kB
    // returns 12 * 1024 = 12288.
    bool any = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(line[i] - '0');
      any = true;
    }
    if (!any) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

void copyIfPresent(platform::ValueDictionary& into, const char* key,
                   const platform::ValueDictionary& from, const char* sourceKey) {
  // A missing or null source leaves the target without the key, so a context never gains a null
  // entry from here.
  if (const Value* value = from.find(sourceKey); value != nullptr && !value->isNull()) {
    into[key] = *value;
  }
}

void textIfPresent(platform::ValueDictionary& into, const char* key, const std::string& value) {
  if (!value.empty()) into[key] = Value(value);
}

}  // namespace

RurereCrashWrapper::RurereCrashWrapper() : reader_(std::string()) {
  rurerecrashcm_system_getAPI()->setEnabled(true);
}

std::shared_ptr<RurereCrashWrapper> RurereCrashWrapper::sharedInstance() {
  // Never destroyed: events captured while the process exits still read it.
  static const platform::NoDestructor<std::shared_ptr<RurereCrashWrapper>> instance(
      std::make_shared<RurereCrashWrapper>());
  return instance.get();
}

bool RurereCrashWrapper::crashedLastLaunch() const {
  return reader_.crashedLastLaunch();
}

double RurereCrashWrapper::durationFromCrashStateInitToLastCrash() const {
  const RurereCrash_AppState* state = crashstate_current();
  // The 0 for a missing state matters to the crash report sink, which takes only durations above 0
  // as a startup crash.
  return state == nullptr ? 0 : state->durationFromCrashStateInitToLastCrash;
}

double RurereCrashWrapper::activeDurationSinceLastCrash() const {
  return reader_.activeDurationSinceLastCrash();
}

bool RurereCrashWrapper::isBeingTraced() const {
  return rurerecrashdebug_isBeingTraced();
}

bool RurereCrashWrapper::isSimulatorBuild() const {
  return false;
}

bool RurereCrashWrapper::isApplicationInForeground() const {
  // A desktop process is in the foreground unless the recorder's app-state
  // monitor runs and has been told otherwise.
  if (!rurerecrashcm_appstate_getAPI()->isEnabled()) return true;
  const RurereCrash_AppState* state = crashstate_current();
  return state == nullptr || state->applicationIsInForeground;
}

platform::ValueDictionary RurereCrashWrapper::systemInfo() const {
  // Runs the reader once, even with concurrent callers; every caller gets its own copy of the
  // result. Values that change over time therefore stay as they were at the first call.
  std::call_once(systemInfoOnce_, [this] { systemInfo_ = reader_.systemInfo(); });
  return systemInfo_;
}

std::uint64_t RurereCrashWrapper::freeMemorySize() const {
  // The free figure comes from sysinfo alone; memoryStatus would also parse
  // /proc/meminfo for the available figure, which costs more than the rest
  // of an event's device context.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // The kernel counts freeram in units of mem_unit bytes: 1000 units of 4096 make 4096000 bytes. A
  // unit of 0 is taken as 1 so that the product is not wiped out. The cast widens before
  // multiplying, which avoids overflow where unsigned long has 32 bits.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.freeram) * unit;
}

std::uint64_t RurereCrashWrapper::appMemorySize() const {
  const auto anonymous = statusBytes("RssAnon:");
  if (!anonymous) return 0;
  // Swapped-out anonymous pages leave RssAnon, so they are added back to keep the figure from
  // falling under memory pressure. 2048 kB resident and 512 kB swapped give 2621440 bytes. A
  // missing swap line counts as 0, but without RssAnon the whole result is 0.
  return *anonymous + statusBytes("VmSwap:").value_or(0);
}

void RurereCrashWrapper::startBinaryImageCache() {
  binary_image_cache_start();
}

void RurereCrashWrapper::stopBinaryImageCache() {
  binary_image_cache_stop();
}

platform::ValueDictionary RurereCrashWrapper::scopeContexts() const {
  platform::ValueDictionary contexts;
  const auto system = platform::system::operatingSystemInfo();
  platform::ValueDictionary os;
  os["name"] = Value(system.name());
  // Three ints with their signs and two dots need at most 35 characters plus the terminator, so
  // the text is not cut off.
  char version[64];
  std::snprintf(version, sizeof version, "%d.%d.%d", system.version.major, system.version.minor,
                system.version.patch);
  os["version"] = Value(version);
  const platform::ValueDictionary info = systemInfo();
  // Without recorder information only the os context, with name and version, is returned; device
  // and app are absent.
  if (info.empty()) {
    contexts["os"] = Value(std::move(os));
    return contexts;
  }
  copyIfPresent(os, "build", info, "osVersion");
  copyIfPresent(os, "kernel_version", info, "kernelVersion");
  copyIfPresent(os, "rooted", info, "isJailbroken");
  contexts["os"] = Value(std::move(os));

  platform::ValueDictionary device;
  device["simulator"] = Value(false);
  if (const Value* name = info.find("systemName"); name != nullptr && name->isString()) {
    // Keeps the first word of the system name, so "Ubuntu Linux" gives "Ubuntu". A blank name sets
    // no family.
    std::istringstream words(*name->string());
    std::string family;
    if (words >> family) device["family"] = Value(family);
  }
  copyIfPresent(device, "arch", info, "cpuArchitecture");
  // The names shift here: the recorder's machine becomes model, and its model becomes model_id.
  copyIfPresent(device, "model", info, "machine");
  copyIfPresent(device, "model_id", info, "model");
  // Comes from the cached system information, so it is the free memory at the first systemInfo
  // call; freeMemorySize gives a current figure.
  copyIfPresent(device, "free_memory", info, "freeMemorySize");
  copyIfPresent(device, "usable_memory", info, "usableMemorySize");
  copyIfPresent(device, "memory_size", info, "memorySize");
  device["locale"] = Value(platform::system::currentLocaleIdentifier());
  contexts["device"] = Value(std::move(device));

  const auto bundle = platform::system::mainBundle();
  platform::ValueDictionary app;
  textIfPresent(app, "app_identifier", bundle.identifier);
  textIfPresent(app, "app_name", bundle.name);
  textIfPresent(app, "app_build", bundle.buildNumber);
  textIfPresent(app, "app_version", bundle.shortVersion);
  copyIfPresent(app, "app_start_time", info, "appStartTime");
  copyIfPresent(app, "device_app_hash", info, "deviceAppHash");
  copyIfPresent(app, "app_id", info, "appID");
  copyIfPresent(app, "build_type", info, "buildType");
  contexts["app"] = Value(std::move(app));
  return contexts;
}

void RurereCrashWrapper::enrichScope(
    const std::function<void(const std::string& key, platform::ValueDictionary value)>&
        setContextValue) const {
  // The returned dictionary stays alive for the whole loop. The callback runs before enrichScope
  // returns, once per context, and takes its own copy of the values.
  for (const auto& [key, value] : scopeContexts()) {
    if (const auto* dictionary = value.dictionaryValue())
      setContextValue(key.stringOr(""), *dictionary);
  }
}

}  // namespace rurere
