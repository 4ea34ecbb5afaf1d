// RurereNSDataTracker: turns file reads and writes of platform::Data into
// child spans of the span bound to the scope ("file.read" / "file.write",
// origin "auto.file.ns_data", data "file.path", "file.size" and
// "blocked_main_thread"). Without a bound span, for the SDK's own files, or
// while disabled, the call runs unchanged and no span is made.
//
// The tracker reaches the scope's span and the SDK's own directory through
// RurereNSDataTrackerEnvironment, which the hub (or a test) supplies.
// Thread-safe: the enabled flag is under the tracker's lock, and nested reads
// are counted per thread, so only the outermost read of a thread gets a span.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/foundation/data.h"

namespace rurere {

class RurereNSProcessInfoWrapper;
class RurereSpan;
class RurereThreadInspector;

// What the tracker needs of the SDK core. Both may be empty functions.
struct RurereNSDataTrackerEnvironment {
  // The span bound to the current hub's scope, nullptr without one.
  std::function<std::shared_ptr<RurereSpan>()> scopeSpan;
  // The SDK's own directory (the current client's file manager's), when known.
  std::function<std::optional<std::string>()> rurerePath;
};

class RurereNSDataTracker {
 public:
  using WriteMethod = std::function<bool()>;
  using ReadMethod = std::function<bool()>;

  RurereNSDataTracker(std::shared_ptr<RurereThreadInspector> threadInspector,
                      std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper,
                      RurereNSDataTrackerEnvironment environment);

  void enable();
  void disable();
  bool isEnabled() const;

  // Writes run `method` (the replaced implementation) and answer its result.
  bool measureNSDataWriteToFile(const platform::Data& data, const std::string& path,
                                const WriteMethod& method);
  // Reads run `method`, which fills `data`; answer its result.
  bool measureNSDataFromFile(const platform::Data& data, const std::string& path,
                             const ReadMethod& method);
  // Tracked only for "file:" URLs, as a read of the URL's path.
  bool measureNSDataFromURL(const platform::Data& data, const std::string& url,
                            const ReadMethod& method);

  std::shared_ptr<RurereSpan> spanForPath(const std::string& path, const std::string& operation,
                                          std::size_t size);
  std::shared_ptr<RurereSpan> startTrackingWritingNSData(const platform::Data& data,
                                                         const std::string& path);
  std::shared_ptr<RurereSpan> startTrackingReadingFilePath(const std::string& path);
  void endTrackingFile();
  void finishTrackingNSData(std::size_t length, const std::shared_ptr<RurereSpan>& span);
  void mainThreadExtraInfo(const std::shared_ptr<RurereSpan>& span);
  bool ignoreFile(const std::string& path) const;
  static std::string transactionDescriptionForFile(const std::string& path, std::size_t fileSize);

 private:
  std::shared_ptr<RurereThreadInspector> threadInspector_;
  std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper_;
  RurereNSDataTrackerEnvironment environment_;
  mutable std::mutex mutex_;
  bool isEnabled_ = false;
};

}  // namespace rurere
