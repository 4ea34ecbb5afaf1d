/*
 * Wraps a read or write in a span: the span is started, the original method runs, and the span is
 * finished with the byte count. The measure methods drive this, and spanForPath() decides whether
 * there is a span at all; a null span means "not tracked" and the original still runs. Reads also
 * keep a per-thread depth so that a read made inside another read gets no second span, which
 * requires each start to be paired with one endTrackingFile().
 */
#include "telemetry/rurere/file_io/nsdata_tracker.h"

#include <filesystem>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/byte_count_formatter.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/performance/span.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {

namespace {

constexpr std::string_view kFileScheme = "file://";

// Depth of tracked reads running on this thread; 0 stands for "absent".
thread_local int readNestingCounter = 0;

// An empty directory claims nothing, though it would be a prefix of every path. For "/data/sdk", 9
// characters long, "/data/sdk/x" matches because its character at index 9 is '/'.
bool hasPathPrefix(const std::string& path, const std::string& directory) {
  if (directory.empty() || path.rfind(directory, 0) != 0) return false;
  // "/data/sdk" must not claim "/data/sdk-other/file".
  return path.size() == directory.size() || directory.back() == '/' ||
         path[directory.size()] == '/';
}

}  // namespace

RurereNSDataTracker::RurereNSDataTracker(
    std::shared_ptr<RurereThreadInspector> threadInspector,
    std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper,
    RurereNSDataTrackerEnvironment environment)
    : threadInspector_(std::move(threadInspector)),
      processInfoWrapper_(std::move(processInfoWrapper)),
      environment_(std::move(environment)) {}

void RurereNSDataTracker::enable() {
  const std::lock_guard lock(mutex_);
  isEnabled_ = true;
}

void RurereNSDataTracker::disable() {
  const std::lock_guard lock(mutex_);
  isEnabled_ = false;
}

bool RurereNSDataTracker::isEnabled() const {
  const std::lock_guard lock(mutex_);
  return isEnabled_;
}

bool RurereNSDataTracker::measureNSDataWriteToFile(const platform::Data& data,
                                                   const std::string& path,
                                                   const WriteMethod& method) {
  const auto span = startTrackingWritingNSData(data, path);
  const bool result = method();
  // The size is that of the data handed in, whatever the result of the write.
  if (span) finishTrackingNSData(data.length(), span);
  return result;
}

bool RurereNSDataTracker::measureNSDataFromFile(const platform::Data& data, const std::string& path,
                                                const ReadMethod& method) {
  const auto span = startTrackingReadingFilePath(path);
  // The counter must come down even when the read throws.
  struct EndTracking {
    RurereNSDataTracker* tracker;
    ~EndTracking() { tracker->endTrackingFile(); }
  } endTracking{this};
  const bool result = method();
  // The length is read only now because `method` fills `data`; a failed read is recorded as 0
  // bytes.
  if (span) finishTrackingNSData(result ? data.length() : 0, span);
  return result;
}

bool RurereNSDataTracker::measureNSDataFromURL(const platform::Data& data, const std::string& url,
                                               const ReadMethod& method) {
  if (url.rfind(kFileScheme, 0) != 0) return method();
  return measureNSDataFromFile(data, url.substr(kFileScheme.size()), method);
}

std::shared_ptr<RurereSpan> RurereNSDataTracker::startTrackingWritingNSData(
    const platform::Data& data, const std::string& path) {
  return spanForPath(path, "file.write", data.length());
}

std::shared_ptr<RurereSpan> RurereNSDataTracker::startTrackingReadingFilePath(
    const std::string& path) {
  // The depth rises even when no span results, since endTrackingFile() runs for every read. An
  // outer read takes it from 0 to 1 and may get a span; an inner one takes it from 1 to 2 and gets
  // null.
  const int counter = readNestingCounter;
  readNestingCounter = counter + 1;
  if (counter > 0) return nullptr;
  return spanForPath(path, "file.read", 0);
}

void RurereNSDataTracker::endTrackingFile() {
  // Nested reads step back from 2 to 1 and then to 0; a call without a matching start leaves 0
  // rather than a negative depth.
  if (readNestingCounter > 1) {
    --readNestingCounter;
  } else {
    readNestingCounter = 0;
  }
}

std::shared_ptr<RurereSpan> RurereNSDataTracker::spanForPath(const std::string& path,
                                                             const std::string& operation,
                                                             std::size_t size) {
  if (!isEnabled()) return nullptr;
  if (ignoreFile(path)) return nullptr;

  std::shared_ptr<RurereSpan> span;
  const auto current = environment_.scopeSpan ? environment_.scopeSpan() : nullptr;
  // A bound span may still give no child, and that case ends in the same null result as having no
  // bound span.
  if (current) {
    span = current->startChildWithOperation(operation, transactionDescriptionForFile(path, size));
    if (span) span->setOrigin("auto.file.ns_data");
  }
  if (!span) {
    RURERE_LOG_DEBUG("No transaction bound to scope. Won't track file IO operation.");
    return nullptr;
  }
  RURERE_LOG_DEBUG("RurereNSDataTracker automatically started a new span with description: " +
                   span->spanDescription().value_or("") + ", operation: " + operation);
  span->setDataValue("file.path", platform::Value(path));
  mainThreadExtraInfo(span);
  return span;
}

void RurereNSDataTracker::mainThreadExtraInfo(const std::shared_ptr<RurereSpan>& span) {
  const bool isMain = platform::dispatch::mainqueue::isMainThread();
  // A first answer that holds off the main thread, where no stack trace is taken. On the main
  // thread it is set back to false below unless at least two frames come from the app's directory.
  span->setDataValue("blocked_main_thread", platform::Value(isMain));
  if (!isMain) return;

  std::vector<std::shared_ptr<RurereFrame>> kept;
  const auto stacktrace =
      threadInspector_ ? threadInspector_->stacktraceForCurrentThreadAsyncUnsafe() : nullptr;
  const std::string appDirectory =
      processInfoWrapper_ ? processInfoWrapper_->processDirectoryPath() : std::string();
  if (stacktrace && !appDirectory.empty()) {
    for (const auto& frame : stacktrace->frames) {
      if (frame && frame->package && frame->package->rfind(appDirectory, 0) == 0) {
        kept.push_back(frame);
      }
    }
  }
  // With one such frame, or none because the trace or directory is missing, the span gets no
  // frames either.
  if (kept.size() < 2) {
    span->setDataValue("blocked_main_thread", platform::Value(false));
    return;
  }
  span->setFrames(std::move(kept));
}

void RurereNSDataTracker::finishTrackingNSData(std::size_t length,
                                               const std::shared_ptr<RurereSpan>& span) {
  span->setDataValue("file.size", platform::Value(static_cast<std::uint64_t>(length)));
  span->finish();
  RURERE_LOG_DEBUG("RurereNSDataTracker automatically finished span " +
                   span->spanDescription().value_or(""));
}

bool RurereNSDataTracker::ignoreFile(const std::string& path) const {
  const auto own = environment_.rurerePath ? environment_.rurerePath() : std::nullopt;
  // Without a known directory no path counts as the SDK's own.
  if (!own || own->empty()) return false;
  // Compare normalised forms, so "dir/../sdk/x" cannot slip past the check.
  const auto normal = std::filesystem::path(path).lexically_normal().string();
  const auto directory = std::filesystem::path(*own).lexically_normal().string();
  return hasPathPrefix(normal, directory);
}

std::string RurereNSDataTracker::transactionDescriptionForFile(const std::string& path,
                                                               std::size_t fileSize) {
  const std::string name = std::filesystem::path(path).filename().string();
  // Reads pass 0 because their size is unknown at the start, so "/tmp/a/report.txt" is described
  // as "report.txt"; a write of non-empty data gets its size in brackets.
  if (fileSize == 0) return name;
  return name + " (" + RurereByteCountFormatter::bytesCountDescription(fileSize) + ")";
}

}  // namespace rurere
