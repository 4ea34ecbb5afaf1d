// RurereCrashWrapper: the SDK's object-level view of the crash recorder:
// memory figures, the recorder's image cache, and whether the last launch
// crashed. Virtual so that tests and other runtimes can replace it through
// the dependency container. Stateless; any thread.
//
// The recorder's facade and its app-state record are not wired in yet:
// crashedLastLaunch answers false until they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rurere {

class RurereCrashWrapper {
 public:
  virtual ~RurereCrashWrapper() = default;
  // The one process-wide instance.
  static std::shared_ptr<RurereCrashWrapper> sharedInstance();

  virtual bool crashedLastLaunch() const;
  // Memory the system has unused right now, in bytes; 0 when unknown.
  virtual std::uint64_t freeMemorySize() const;
  // Anonymous memory of this process, resident plus swapped out, in bytes;
  // 0 when unknown.
  virtual std::uint64_t appMemorySize() const;
  virtual void startBinaryImageCache();
  virtual void stopBinaryImageCache();
  // True while a debugger (any tracer of this process) is attached.
  virtual bool isBeingTraced() const;
  // A desktop process counts as in the foreground until the recorder's
  // app-state monitor is wired in.
  virtual bool isApplicationInForeground() const;
};

// RurereCrash: the crash recorder's facade over its report store below a base
// path. A stand-in that keeps the path until the recorder's store is wired
// in. Immutable; any thread.
class RurereCrash final {
 public:
  explicit RurereCrash(std::string basePath) : basePath_(std::move(basePath)) {}
  const std::string& basePath() const { return basePath_; }
  bool crashedLastLaunch() const { return false; }

 private:
  std::string basePath_;
};

}  // namespace rurere
