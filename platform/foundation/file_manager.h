// File-system operations with the platform's semantics and error codes.
//
// FileManager is stateless and every member may be called from any thread.
// Failures are Errors in "NSCocoaErrorDomain" with the platform's file-error
// codes (FileErrorCode), the path under "NSFilePath" and the errno value as an
// "NSPOSIXErrorDomain" error under "NSUnderlyingError":
//   ENOENT  -> 4 (noSuchFile) for changes, 260 (readNoSuchFile) for reads
//   EEXIST  -> 516 (writeFileExists)
//   EACCES, EPERM -> 513 (writeNoPermission) / 257 (readNoPermission)
//   ENOSPC, EDQUOT -> 640 (writeOutOfSpace); EROFS -> 642 (writeVolumeReadOnly)
//   ENAMETOOLONG -> 514 / 258 (invalid file name)
//   anything else -> 512 (writeUnknown) / 256 (readUnknown)
// isNoSuchFile() recognises both "no such file" codes.
//
// Unlike rename(2), moveItem and copyItem never replace an existing
// destination: they fail with 516, as the platform's do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/result.h"

namespace platform {

namespace FileErrorCode {
inline constexpr std::int64_t noSuchFile = 4;
inline constexpr std::int64_t readUnknown = 256;
inline constexpr std::int64_t readNoPermission = 257;
inline constexpr std::int64_t readInvalidFileName = 258;
inline constexpr std::int64_t readNoSuchFile = 260;
inline constexpr std::int64_t writeUnknown = 512;
inline constexpr std::int64_t writeNoPermission = 513;
inline constexpr std::int64_t writeInvalidFileName = 514;
inline constexpr std::int64_t writeFileExists = 516;
inline constexpr std::int64_t writeOutOfSpace = 640;
inline constexpr std::int64_t writeVolumeReadOnly = 642;
}  // namespace FileErrorCode

// True for the two "no such file" codes of "NSCocoaErrorDomain" and for
// ENOENT in "NSPOSIXErrorDomain".
bool isNoSuchFile(const Error& error);
// True for 516 in "NSCocoaErrorDomain" and EEXIST in "NSPOSIXErrorDomain".
bool isFileExists(const Error& error);

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modificationDate;
  // Permission bits including set-id and sticky bits (mode & 07777).
  mode_t permissions = 0;
  uid_t ownerID = 0;
  gid_t groupID = 0;
};

class FileManager final {
 public:
  static FileManager& defaultManager();

  // Follows symbolic links; a dangling link does not exist.
  bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const;

  // Without intermediates, the parent must exist and the directory must not.
  // With intermediates, missing parents are made too and an existing
  // directory is success. A given mode is applied exactly (not masked by the
  // umask) to every directory made.
  Result<void> createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories,
                               std::optional<mode_t> mode = std::nullopt) const;
  // Removes a file, a symbolic link (not its target) or a whole directory tree.
  Result<void> removeItem(const std::filesystem::path& path) const;
  // Fails with 516 when the destination exists. Moves across file systems by
  // copying (keeping modes and modification dates) beside the destination
  // under a temporary name, syncing, renaming it into place and then
  // removing the source; a failed copy leaves the source and removes the
  // partial copy, and the destination never holds a partial copy.
  Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Moves `from` to `to`, replacing whatever is there in one step: `to`
  // holds the old item or the new one, never neither and never a partial
  // copy. Across file systems the item is copied beside `to` under a
  // temporary name, synced, then renamed over it.
  Result<void> replaceItem(const std::filesystem::path& from,
                           const std::filesystem::path& to) const;
  // Copies a file, a symbolic link or a directory tree, keeping modes and
  // modification dates. Fails with 516 when the destination exists.
  Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Full paths of the directory's entries, sorted by name.
  Result<std::vector<std::filesystem::path>> contentsOfDirectory(
      const std::filesystem::path& path) const;
  // Attributes of the item itself (a symbolic link is not followed).
  Result<FileAttributes> attributesOfItem(const std::filesystem::path& path) const;
  Result<void> setPermissions(const std::filesystem::path& path, mode_t mode) const;

  // This process's private temporary directory (0700, removed when the
  // process exits normally): platform::system::processPrivateDirectory().
  // Empty when it cannot be made. User directories (documents, caches) are
  // platform/system's directories.h.
  std::filesystem::path temporaryDirectory() const;
  // A new, empty 0700 directory under temporaryDirectory().
  Result<std::filesystem::path> createTemporaryDirectory(const std::string& prefix = "tmp") const;
};

}  // namespace platform
