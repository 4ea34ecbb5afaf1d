/*
 * Works out the user's directories from the environment lookup it is given, with fallbacks below
 * the home directory. The config, cache and data directories differ only in variable and default.
 * The documents directory goes further: it finds the config directory, reads user-dirs.dirs there
 * and parses the entry against the home directory. The runtime directory is also checked on disk,
 * and its fallback is built on the caches directory.
 */
#include "platform/system/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/system/file_io.h"
#include "platform/system/host.h"
#include "platform/system/private_directory.h"
#include "platform/system/text_util.h"

namespace platform::system {
namespace {

// user-dirs.dirs is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

std::optional<std::filesystem::path> absoluteVariable(const EnvironmentLookup& env,
                                                      std::string_view name) {
  auto value = nonEmptyVariable(env, name);
  // A relative value such as "cache" counts as unset. front() relies on nonEmptyVariable() having
  // ruled out the empty string.
  if (!value || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path xdgDirectory(const EnvironmentLookup& env, std::string_view variable,
                                   std::string_view fallbackBelowHome) {
  if (auto path = absoluteVariable(env, variable)) return std::move(*path);
  return homeDirectory(env) / fallbackBelowHome;
}

// The XDG rules for $XDG_RUNTIME_DIR: owned by the user, access for the user only.
bool isUsableRuntimeDirectory(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the type, owner and mode tested are those of the target.
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, while 0750 leaves
  // 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path homeDirectory(const EnvironmentLookup& env) {
  if (auto home = absoluteVariable(env, "HOME")) return std::move(*home);
  return std::filesystem::path(userHomeFromDatabase());
}

std::filesystem::path configDirectory(const EnvironmentLookup& env) {
  return xdgDirectory(env, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path cachesDirectory(const EnvironmentLookup& env) {
  return xdgDirectory(env, "XDG_CACHE_HOME", ".cache");
}

std::filesystem::path dataDirectory(const EnvironmentLookup& env) {
  return xdgDirectory(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> parseUserDirectory(std::string_view fileText,
                                                        std::string_view name,
                                                        const std::filesystem::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<std::string> raw;
  for (const auto line : detail::splitLines(fileText)) {
    auto assignment = detail::parseAssignment(line);
    // Each match overwrites the one before, so an empty last assignment discards an earlier usable
    // one and the result is nullopt.
    if (assignment && assignment->first == key) raw = std::move(assignment->second);
  }
  if (!raw || raw->empty()) return std::nullopt;

  std::string_view value = *raw;
  for (const std::string_view prefix : {"${HOME}", "$HOME"}) {
    if (!value.starts_with(prefix)) continue;
    value.remove_prefix(prefix.size());
    // Rejects a longer variable name that merely begins with HOME: "$HOMEWORK/x" leaves "WORK/x"
    // here.
    if (!value.empty() && value.front() != '/') return std::nullopt;
    // Without a home directory the result would be a relative path.
    if (home.empty()) return std::nullopt;
    while (!value.empty() && value.front() == '/') value.remove_prefix(1);
    // The leading slashes had to go because joining a path with an absolute one drops the left
    // side. With home /home/u, "$HOME/Docs" leaves "Docs" and gives /home/u/Docs, while "$HOME"
    // and "$HOME/" both give /home/u.
    return value.empty() ? home : home / value;
  }
  // The value cannot be empty here: that case returned before the loop, and a value with a HOME
  // prefix returns inside it.
  if (value.front() != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> userDirectory(std::string_view name,
                                                   const EnvironmentLookup& env) {
  const auto text = readWholeFile(configDirectory(env) / "user-dirs.dirs", kUserDirsLimit);
  // A missing, unreadable or oversized file ends the same way, so documentsDirectory() falls back
  // to its default.
  if (!text) return std::nullopt;
  return parseUserDirectory(*text, name, homeDirectory(env));
}

std::filesystem::path documentsDirectory(const EnvironmentLookup& env) {
  if (auto path = userDirectory("DOCUMENTS", env)) return std::move(*path);
  return homeDirectory(env) / "Documents";
}

std::filesystem::path runtimeDirectory(const EnvironmentLookup& env) {
  // A variable naming an unsuitable directory, say one with mode 0755, is passed over just like an
  // unset one.
  if (auto path = absoluteVariable(env, "XDG_RUNTIME_DIR");
      path && isUsableRuntimeDirectory(*path)) {
    return std::move(*path);
  }
  auto fallback =
      cachesDirectory(env) / kApplicationFolderName / ("runtime-" + hostNameForFileName());
  if (!ensurePrivateDirectory(fallback)) return {};
  return fallback;
}

}  // namespace platform::system
