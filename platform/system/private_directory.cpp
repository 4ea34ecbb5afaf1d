/*
 * Makes directories that only the effective user can enter and gives the process a temporary one
 * of its own. processPrivateDirectory asks userPrivateDirectory for the parent, which in turn
 * relies on ensurePrivateDirectory to create and check it. The resulting path and the creating pid
 * are kept in state shared under a mutex. Directories are removed by an exit handler, or by a
 * later process on the same host if their owner ended without running it.
 */
#include "platform/system/private_directory.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/directories.h"
#include "platform/system/host.h"
#include "platform/system/text_util.h"

namespace platform::system {
namespace {

void setError(std::error_code* error, std::error_code code) {
  if (error != nullptr) *error = code;
}

std::error_code checkPrivate(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is reported as not being a
  // directory.
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // The mask 077 covers all group and other bits: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

// Creates one directory level with exactly 0700 (the umask may only have
// narrowed it). EEXIST is reported to the caller, which decides what to accept.
int makeDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return errno;
  ::chmod(path.c_str(), 0700);
  return 0;
}

// State of this process's private directory. Constructed before the exit
// handler is registered, so it is still alive when that handler runs.
struct ProcessDirectoryState {
  std::mutex mutex;
  std::filesystem::path path;
  pid_t creator = 0;
};

ProcessDirectoryState& processState() {
  static ProcessDirectoryState state;
  return state;
}

void removeProcessDirectoryAtExit() {
  auto& state = processState();
  const std::lock_guard lock(state.mutex);
  // A forked child inherits the path but not the directory's ownership.
  if (state.path.empty() || state.creator != ::getpid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(state.path, ignored);
}

// Removes directories "<host>-<pid>-XXXXXX" of this host whose process is gone.
void removeLeftovers(const std::filesystem::path& parent, const std::string& host) {
  const std::string prefix = host + "-";
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the directory does not change while it is
  // being iterated.
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 9) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // The suffix is a dash and six characters. For host "box", the name "box-1234-a1B2c3" leaves
    // "1234-a1B2c3" with 11 characters, so the dash is at 4 and the pid is 1234. The length test
    // above keeps this subtraction from wrapping.
    const auto dash = rest.size() - 7;
    if (rest[dash] != '-') continue;
    const auto pid = detail::parseUnsigned(rest.substr(0, dash));
    // kill treats 0 and negative numbers as process groups; these limits keep the converted pid
    // positive.
    if (!pid || *pid == 0 || *pid > 0x3fffffff) continue;
    const auto processId = static_cast<pid_t>(*pid);
    if (processId == ::getpid()) continue;
    // Signal 0 only tests whether the process exists. EPERM means it is alive under another user,
    // so ESRCH alone marks a directory as stale.
    if (::kill(processId, 0) != 0 && errno == ESRCH) stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace

bool ensurePrivateDirectory(const std::filesystem::path& path, std::error_code* error) {
  if (path.empty()) {
    setError(error, std::make_error_code(std::errc::invalid_argument));
    return false;
  }
  int rc = makeDirectory(path);
  if (rc == ENOENT) {
    // Missing parents get 0700 too, as the XDG rules ask for new directories.
    std::vector<std::filesystem::path> missing;
    // mkdir creates a single level, so the missing parents are gathered from the inside out and
    // created in reverse. For /a/b/c/d with only /a present, the list is /a/b/c, /a/b, and /a/b is
    // made first.
    for (auto parent = path.parent_path(); !parent.empty() && parent != parent.root_path();
         parent = parent.parent_path()) {
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(parent, ec))) break;
      missing.push_back(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const int parentRc = makeDirectory(*it);
      // EEXIST is accepted because another process may have created the parent since the check.
      if (parentRc != 0 && parentRc != EEXIST) {
        setError(error, {parentRc, std::generic_category()});
        return false;
      }
    }
    rc = makeDirectory(path);
  }
  if (rc != 0 && rc != EEXIST) {
    setError(error, {rc, std::generic_category()});
    return false;
  }
  // An existing directory is accepted only if it passes this check; one with wider permissions is
  // refused and its mode is left alone. A passing check also clears the caller's error.
  const auto check = checkPrivate(path);
  setError(error, check);
  return !check;
}

std::filesystem::path userPrivateDirectory(std::error_code* error) {
  const auto caches = cachesDirectory();
  if (caches.empty()) {
    setError(error, std::make_error_code(std::errc::no_such_file_or_directory));
    return {};
  }
  auto path = caches / kApplicationFolderName / "tmp";
  if (!ensurePrivateDirectory(path, error)) return {};
  return path;
}

std::filesystem::path processPrivateDirectory(std::error_code* error) {
  auto& state = processState();
  // The lock is held until the path is stored, so simultaneous first calls end up with one
  // directory.
  const std::lock_guard lock(state.mutex);
  if (!state.path.empty()) {
    setError(error, {});
    return state.path;
  }
  const auto parent = userPrivateDirectory(error);
  if (parent.empty()) return {};

  const std::string host = hostNameForFileName();
  removeLeftovers(parent, host);
  // The host part contains no slash, so the name stays a single path component. mkdtemp replaces
  // the X characters in place, which is why a modifiable string is needed and why pattern holds
  // the real path afterwards.
  std::string pattern = (parent / (host + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700 under a name nobody else holds.
  if (::mkdtemp(pattern.data()) == nullptr) {
    setError(error, {errno, std::generic_category()});
    return {};
  }
  state.path = pattern;
  state.creator = ::getpid();
  static std::once_flag registered;
  // Handlers registered with atexit run on a normal exit, not after a fatal signal or _exit;
  // removeLeftovers covers those cases in a later run.
  std::call_once(registered, [] { std::atexit(removeProcessDirectoryAtExit); });
  setError(error, {});
  return state.path;
}

}  // namespace platform::system
