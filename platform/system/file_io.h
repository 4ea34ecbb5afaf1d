// Whole-file reads with a size limit, and atomic whole-file writes.
//
// writeFileAtomically replaces a file so that readers (and a crash or power
// loss) see either the old content or the new content, never a mix or an empty
// file: the data goes to a new temporary file in the same directory, is synced,
// and is renamed over the target; then the directory is synced. On failure the
// old content stays and the temporary file is removed. Concurrent writers of the
// same target do not corrupt it; the last rename wins. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::system {

inline constexpr std::size_t kDefaultReadLimit = 16 * 1024 * 1024;

// The whole content of a file (regular files and /proc-style files whose size
// is not known in advance). nullopt on failure, with `error` set: the system
// error, std::errc::file_too_large when the content exceeds `maxBytes`, or
// std::errc::invalid_argument for a FIFO or socket (which could block).
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         std::size_t maxBytes = kDefaultReadLimit,
                                         std::error_code* error = nullptr);

// Whether a replaced file's new content survives a power loss (the file and
// its directory synced before the call returns) or only the end of the
// process.
enum class Durability { synced, unsynced };

// Writes `contents` to `path` atomically (see above). The new file is created
// with `mode` less the process's umask, as open(2) creates files: the host
// decides what others may read (0666 for a file anyone may read if the host
// allows it, 0600 for a private one). A symbolic link at `path` is replaced,
// not followed. Returns false with `error` set when the file could not be
// replaced; the target then still has its old content (or still does not
// exist).
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0600, std::error_code* error = nullptr,
                         Durability durability = Durability::synced);

// Writes all of `data` to `fd`, going on after short writes and EINTR; false
// on any other error (errno set).
bool writeAll(int fd, std::string_view data);

// fsync, retried on EINTR; 0, or -1 with errno set.
int fsyncRetrying(int fd);

}  // namespace platform::system
