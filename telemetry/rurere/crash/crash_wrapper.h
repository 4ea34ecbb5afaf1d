// RurereCrashWrapper: the SDK's object-level view of the crash recorder:
// whether the last launch crashed and how long after the crash state began,
// app-state durations and foreground state, the system facts, memory
// figures, the recorder's image cache, and the "os", "device" and "app"
// contexts a scope is enriched with. Virtual so that tests and other
// runtimes can replace it through the dependency container.
//
// Creating it switches on the recorder's system-facts monitor; the system
// facts are read once, at the first call, and kept. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"

namespace rurere {

class RurereCrashWrapper {
 public:
  RurereCrashWrapper();
  virtual ~RurereCrashWrapper() = default;
  // The one process-wide instance.
  static std::shared_ptr<RurereCrashWrapper> sharedInstance();

  virtual bool crashedLastLaunch() const;
  // Seconds from the start of the crash state to the last launch's crash;
  // 0 when the last launch did not crash or the recorder is not installed.
  virtual double durationFromCrashStateInitToLastCrash() const;
  virtual double activeDurationSinceLastCrash() const;
  // True while a debugger (any tracer of this process) is attached.
  virtual bool isBeingTraced() const;
  virtual bool isSimulatorBuild() const;
  // True unless the recorder's app-state monitor runs and was told the app
  // went to the background.
  virtual bool isApplicationInForeground() const;
  // The recorder's system facts (texts only when present), kept from the
  // first call.
  virtual platform::ValueDictionary systemInfo() const;
  // Memory the system has unused right now, in bytes; 0 when unknown.
  virtual std::uint64_t freeMemorySize() const;
  // Anonymous memory of this process, resident plus swapped out, in bytes;
  // 0 when unknown.
  virtual std::uint64_t appMemorySize() const;
  virtual void startBinaryImageCache();
  virtual void stopBinaryImageCache();

  // The "os", "device" and "app" contexts for a scope, by name; "device"
  // and "app" only when system facts are known.
  platform::ValueDictionary scopeContexts() const;
  // Hands each context of scopeContexts to the scope's context setter,
  // which replaces a context of the same name.
  void enrichScope(
      const std::function<void(const std::string& key, platform::ValueDictionary value)>&
          setContextValue) const;

 private:
  mutable std::once_flag systemInfoOnce_;
  mutable platform::ValueDictionary systemInfo_;
  RurereCrash reader_;
};

}  // namespace rurere
