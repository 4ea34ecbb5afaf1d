// File access inside the account library's storage directory: lock files and
// session files are opened only there, never through a symbolic link, and
// only when the directory and the file belong to the user. Internal to the
// library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/file_descriptor.h"

namespace varnel::auth::detail {

struct OpenedFile {
  platform::FileDescriptor directory;  // the storage directory
  platform::FileDescriptor file;       // the file; empty on failure
  int error = 0;                       // errno of the failure
};

// Opens `file` with `flags` (O_CLOEXEC and O_NOFOLLOW are added) and, when it
// is created, `mode`. Its directory must be a real directory (not a link)
// owned by the effective user; group and other permissions are taken away
// from it. The file must be a regular file of the user; group and other
// permissions are taken away from it too. Blocks only as open(2) does.
OpenedFile openInPrivateDirectory(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// openInPrivateDirectory, then the file's exclusive lock (waiting for it).
// When the name was removed or replaced while we waited, it starts again, so
// the lock held is always on the file that the name names. On failure `file`
// is empty and `error` set; `lockFailed` tells a failed flock from a failed
// open.
struct LockedFile {
  OpenedFile opened;
  bool lockFailed = false;
};
LockedFile openLocked(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// flock(2), retried when a signal interrupts it; a blocking LOCK_EX is marked
// as blocking for the dispatch layer. 0, or -1 with errno.
int lockFile(int fd, int operation);

// The whole content from offset 0; false with errno on failure or when it
// exceeds `limit` bytes (EFBIG).
bool readWholeFile(int fd, std::vector<std::uint8_t>& out, std::size_t limit);
// Replaces the whole content in place and syncs it; false with errno.
bool replaceContents(int fd, std::span<const std::uint8_t> bytes);

// The system's text for an errno value.
std::string errnoMessage(int errnoValue);

// A file-system error in the platform's form ("NSCocoaErrorDomain", the
// platform's file-error code for `errnoValue`, the path and the POSIX error
// as underlying error). Reading and writing use different codes.
platform::Error fileError(int errnoValue, const std::filesystem::path& path, bool reading);

}  // namespace varnel::auth::detail
