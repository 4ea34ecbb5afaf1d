/*
 * Gives each cache directory one lasting identifier. A request looks in the process-wide map
 * first, then in the directory's file, and only then makes a new identifier and tries to store it.
 * The asynchronous variant runs the same path on a queue, so that a later caller finds the map
 * filled.
 */
#include "telemetry/rurere/core/installation.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/runtime/no_destructor.h"
#include "platform/system/file_io.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/rurere_id.h"

namespace rurere {
namespace {

// The mutex guards the map and also spans the file work done on a miss.
struct Cache {
  std::mutex mutex;
  std::map<std::string, std::string> ids;
};

Cache& cache() {
  static platform::NoDestructor<Cache> instance;
  return instance.get();
}

// The standard 8-4-4-4-12 text in upper case.
std::string newUuidText() {
  const std::string digits = RurereId().rurereIdString();
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, so 32 digits become 36 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    const char c = digits[i];
    text += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text;
}

}  // namespace

std::string RurereInstallation::installationFilePath(const std::string& cacheDirectoryPath) {
  return (std::filesystem::path(cacheDirectoryPath) / "INSTALLATION").string();
}

std::optional<std::string> RurereInstallation::idWithCacheDirectoryPathNonCached(
    const std::string& cacheDirectoryPath) {
  // An empty file (a write cut short) is no identifier.
  auto text = platform::system::readWholeFile(installationFilePath(cacheDirectoryPath), 4096);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string RurereInstallation::idWithCacheDirectoryPath(const std::string& cacheDirectoryPath) {
  auto& c = cache();
  // Held across the read and the write: two threads asking first for the same directory would
  // otherwise each make an identifier and return different ones.
  const std::lock_guard lock(c.mutex);
  if (const auto it = c.ids.find(cacheDirectoryPath); it != c.ids.end()) return it->second;
  std::string id;
  if (auto stored = idWithCacheDirectoryPathNonCached(cacheDirectoryPath)) {
    id = std::move(*stored);
  } else {
    id = newUuidText();
    const auto path = installationFilePath(cacheDirectoryPath);
    // Written whole or not at all, so no later launch reads half an identifier;
    // readable by the user alone, whatever the umask lets others read.
    if (!platform::system::writeFileAtomically(path, id, 0600)) {
      RURERE_LOG_ERROR("Failed to store installationID file at path " + path);
    }
  }
  // Remembered even when the write failed, so the answer stays the same within this process.
  c.ids.emplace(cacheDirectoryPath, id);
  return id;
}

void RurereInstallation::cacheIDAsyncWithCacheDirectoryPath(
    const std::string& cacheDirectoryPath,
    const std::shared_ptr<RurereDispatchQueueWrapper>& queue) {
  // The path is captured by value because the block can run after the caller's string is gone.
  queue->dispatchAsyncWithBlock(
      [cacheDirectoryPath] { (void)idWithCacheDirectoryPath(cacheDirectoryPath); });
}

}  // namespace rurere
