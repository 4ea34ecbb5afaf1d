// RurereInstallation: the identifier of this installation, kept in the file
// "INSTALLATION" in the options' cache directory and remembered per
// directory for the life of the process. Used as the default user id of
// events and the distinct id of sessions. Thread-safe (one lock for all).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace rurere {

class RurereDispatchQueueWrapper;

class RurereInstallation final {
 public:
  RurereInstallation() = delete;

  // The remembered identifier, else the file's, else a new upper-case UUID
  // text stored in the file (a failed write is logged; the identifier is used
  // all the same).
  static std::string idWithCacheDirectoryPath(const std::string& cacheDirectoryPath);
  // The file's text, or none when it cannot be read or is empty.
  static std::optional<std::string> idWithCacheDirectoryPathNonCached(
      const std::string& cacheDirectoryPath);
  // idWithCacheDirectoryPath on the queue, result ignored (warms the cache).
  static void cacheIDAsyncWithCacheDirectoryPath(
      const std::string& cacheDirectoryPath,
      const std::shared_ptr<RurereDispatchQueueWrapper>& queue);
  static std::string installationFilePath(const std::string& cacheDirectoryPath);
};

}  // namespace rurere
