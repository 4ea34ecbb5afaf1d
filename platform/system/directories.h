// The user's directories, by the XDG base-directory and user-directory rules.
//
// Every function reads the environment anew (no caching), so tests may point
// HOME and the XDG variables elsewhere. As the XDG rules say, a variable that is
// unset, empty or holds a relative path is ignored and the default is used.
// Nothing here creates a directory, except runtimeDirectory() for its fallback.
// Thread-safe (see environment.h about setenv).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/system/environment.h"

namespace platform::system {

// The folder name that this program's own files use under the shared
// directories (caches, runtime fallback).
inline constexpr std::string_view kApplicationFolderName = "pexamo";

// $HOME when absolute, else the home directory of the user database entry.
std::filesystem::path homeDirectory(const EnvironmentLookup& env = processEnvironment());

// $XDG_CONFIG_HOME, or ~/.config.
std::filesystem::path configDirectory(const EnvironmentLookup& env = processEnvironment());
// $XDG_CACHE_HOME, or ~/.cache.
std::filesystem::path cachesDirectory(const EnvironmentLookup& env = processEnvironment());
// $XDG_DATA_HOME, or ~/.local/share.
std::filesystem::path dataDirectory(const EnvironmentLookup& env = processEnvironment());

// The documents directory: XDG_DOCUMENTS_DIR from <config>/user-dirs.dirs, or
// ~/Documents when the file, the entry or a usable value is missing.
std::filesystem::path documentsDirectory(const EnvironmentLookup& env = processEnvironment());

// A user directory by its user-dirs.dirs name ("DOCUMENTS", "DOWNLOAD", ...),
// or nullopt when user-dirs.dirs does not name a usable one.
std::optional<std::filesystem::path> userDirectory(
    std::string_view name, const EnvironmentLookup& env = processEnvironment());

// Parses the text of a user-dirs.dirs file and returns the value of
// XDG_<name>_DIR (the last assignment wins), with a leading "$HOME" or
// "${HOME}" replaced by `home`. The value is read as the shell would read it
// (quotes, escapes, comments), but nothing else is expanded and nothing is
// run. A relative value, or "$HOME" followed by something other than "/", is
// ignored (nullopt).
std::optional<std::filesystem::path> parseUserDirectory(std::string_view fileText,
                                                        std::string_view name,
                                                        const std::filesystem::path& home);

// The per-user runtime directory: $XDG_RUNTIME_DIR when it is an absolute path
// to a directory owned by the user with no group or other access (the XDG
// rules); otherwise a private fallback <caches>/pexamo/runtime-<host>, created
// with mode 0700 on demand (never a fixed name in a shared /tmp). The host name
// keeps machines that share a home directory apart. Empty when the fallback
// cannot be created.
std::filesystem::path runtimeDirectory(const EnvironmentLookup& env = processEnvironment());

}  // namespace platform::system
