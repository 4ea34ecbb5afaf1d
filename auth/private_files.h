// File access inside the account library's storage directory: lock files and
// session files are opened only there, never through a symbolic link, and
// only when the directory and the file belong to the user. Internal to the
// library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

// Opens `name` inside the open directory `directory` with `flags` (O_CLOEXEC
// and O_NOFOLLOW added); it must be a regular file of the user, and group and
// other permissions are taken away from it. Empty, with errno, on failure.
platform::FileDescriptor openPrivateFileAt(int directory, const std::string& name, int flags,
                                           mode_t mode = 0600);

// The exclusive lock of a lock file beside the data it guards: opened (and
// created 0600) in the private directory and locked, waiting for it. Lock
// files are never removed or replaced, so the lock held is always the one
// others wait for. On failure `file` is empty and `error` set; `lockFailed`
// tells a failed flock from a failed open.
LockedFile lockLockFile(const std::filesystem::path& lockFile);

// Replaces the file `name` in `directory` so that a reader, or a reboot, sees
// either the old content or `bytes`, never a part: the bytes go to a
// temporary file (0600) in the same directory, which is synced, renamed over
// `name`, and the directory synced. The caller holds the lock that orders
// writers of `name`; a temporary file left by a writer that was killed is
// replaced. False with errno; the temporary file is then removed.
bool replaceContents(int directory, const std::string& name, std::span<const std::uint8_t> bytes);

// The name of replaceContents()'s temporary file for `name`.
std::string temporaryNameFor(const std::string& name);

// The system's text for an errno value.
std::string errnoMessage(int errnoValue);

// A file-system error in the platform's form ("NSCocoaErrorDomain", the
// platform's file-error code for `errnoValue`, the path and the POSIX error
// as underlying error). Reading and writing use different codes.
platform::Error fileError(int errnoValue, const std::filesystem::path& path, bool reading);

}  // namespace varnel::auth::detail
