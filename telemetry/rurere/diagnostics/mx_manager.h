// RurereMXManager: the diagnostics source of this platform. OS-style
// diagnostics (crashes, CPU and disk-write exceptions, hangs), each with a
// call-stack tree, arrive as JSON payload files ("*.json") in a spool
// directory below the SDK's caches folder; writers put a file there
// complete (write elsewhere, then rename into the directory).
//
// receiveReports() hands every payload already there to the delegate, then
// watches the directory and hands each new one on as it appears. A handed
// payload is removed; one that does not parse is moved into "rejected/"
// beside it, so it is kept for inspection and never read again.
//
// Payload form:
//   {"timeStampBegin": <s since 1970>, "timeStampEnd": <s since 1970>,
//    "crashDiagnostics": [{"exceptionType", "exceptionCode", "signal",
//                          "callStackTree"}],
//    "cpuExceptionDiagnostics": [{"totalCPUTime", "totalSampledTime",
//                                 "callStackTree"}],
//    "diskWriteExceptionDiagnostics": [{"totalWritesCaused", "callStackTree"}],
//    "hangDiagnostics": [{"hangDuration", "callStackTree"}]}
// with measurements as {"value": <number>, "unit": <text>}. A diagnostic
// whose tree does not decode is skipped; the rest of its payload is not.
//
// Delivery happens on the manager's own watcher thread, one payload at a
// time. Any thread may call the public operations, except that
// pauseReports() must not be called from a delegate callback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/diagnostics/mx_call_stack_tree.h"

namespace rurere {

struct RurereMXMeasurement;

// Receives decoded diagnostics. Called on the manager's watcher thread.
class RurereMXManagerDelegate {
 public:
  virtual ~RurereMXManagerDelegate() = default;
  virtual void didReceiveCrashDiagnostic(const std::string& exceptionType,
                                         const std::string& exceptionCode,
                                         const std::string& signal,
                                         const RurereMXCallStackTree& callStackTree,
                                         RurereDate timeStampBegin, RurereDate timeStampEnd) = 0;
  virtual void didReceiveCpuExceptionDiagnostic(const RurereMXMeasurement& totalCPUTime,
                                                const RurereMXMeasurement& totalSampledTime,
                                                const RurereMXCallStackTree& callStackTree,
                                                RurereDate timeStampBegin,
                                                RurereDate timeStampEnd) = 0;
  virtual void didReceiveDiskWriteExceptionDiagnostic(const RurereMXMeasurement& totalWritesCaused,
                                                      const RurereMXCallStackTree& callStackTree,
                                                      RurereDate timeStampBegin,
                                                      RurereDate timeStampEnd) = 0;
  virtual void didReceiveHangDiagnostic(const RurereMXMeasurement& hangDuration,
                                        const RurereMXCallStackTree& callStackTree,
                                        RurereDate timeStampBegin, RurereDate timeStampEnd) = 0;
};

class RurereMXManager final {
 public:
  explicit RurereMXManager(bool disableCrashDiagnostics);
  ~RurereMXManager();
  RurereMXManager(const RurereMXManager&) = delete;
  RurereMXManager& operator=(const RurereMXManager&) = delete;

  // The spool directory below a caches folder.
  static std::filesystem::path spoolDirectoryIn(const std::string& cacheDirectoryPath);

  // One decoded diagnostic; calling it hands the diagnostic to a delegate.
  using Delivery = std::function<void(RurereMXManagerDelegate&)>;
  // Decodes the text of one payload file into its diagnostics, in the order
  // they are delivered, crash diagnostics left out when disabled. The whole
  // payload is decoded before anything is delivered: nullopt (and *error
  // when given) when it does not parse. Pure; any thread.
  static std::optional<std::vector<Delivery>> decodePayload(std::string_view text,
                                                            bool disableCrashDiagnostics,
                                                            std::string* error);

  const bool disableCrashDiagnostics;

  void setDelegate(std::weak_ptr<RurereMXManagerDelegate> delegate);
  // Creates `spoolDirectory` when missing, then delivers what is there and
  // keeps watching it until pauseReports(). A second call while watching
  // does nothing.
  void receiveReports(const std::filesystem::path& spoolDirectory);
  // Stops watching and waits for a delivery in progress to end.
  void pauseReports();
  // Delivers the payloads present now, on the caller's thread.
  void processPendingPayloads();

 private:
  void processPayloadFile(const std::filesystem::path& path);
  void watch(int inotifyFd, int stopFd);

  std::mutex mutex_;  // guards everything below; not held during delivery
  std::weak_ptr<RurereMXManagerDelegate> delegate_;
  std::filesystem::path spoolDirectory_;
  std::thread watcher_;
  int stopFd_ = -1;
  std::mutex deliveryMutex_;  // one payload at a time
};

}  // namespace rurere
