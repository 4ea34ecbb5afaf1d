// Private directories for temporary work and partial downloads.
//
// Temporary files never go to a fixed name in a shared /tmp, where another
// user could create the name first or plant a symbolic link. They go into
// directories that only the user can enter: one per user, under the caches
// directory (on disk, so large partial downloads do not fill a RAM-backed
// runtime directory), and one per process inside it. All functions are
// thread-safe.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform::system {

// Makes sure `path` is a private directory of the effective user: creates it
// with mode 0700 (and missing parents, also 0700), or accepts an existing one
// only when lstat shows a real directory (not a symbolic link) owned by the
// effective user with no group or other permission bits. Anything else is
// refused, never repaired: std::errc::not_a_directory for a symbolic link or
// another kind of file, std::errc::permission_denied for a wrong owner or mode.
bool ensurePrivateDirectory(const std::filesystem::path& path, std::error_code* error = nullptr);

// The user's private directory, <caches>/pexamo/tmp, made private on each call.
// Empty, with `error` set, when it cannot be made.
std::filesystem::path userPrivateDirectory(std::error_code* error = nullptr);

// This process's private directory: a new 0700 directory with a unique name
// (<host>-<pid>-XXXXXX) inside the user's private directory, created on the
// first call and returned by every later one. It is removed with its content
// when the process exits normally (exit() or return from main); a forked child
// that inherits it does not remove it. When it is created, leftovers of
// processes of this host that no longer run are removed. Empty, with `error`
// set, when it cannot be made; a later call tries again.
std::filesystem::path processPrivateDirectory(std::error_code* error = nullptr);

}  // namespace platform::system
