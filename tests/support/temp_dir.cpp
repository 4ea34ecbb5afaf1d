#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "tests/support/bounded_wait.h"

namespace pexamo::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwTempDirError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwTempDirError(errno, "write " + path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

extern "C" char** environ;

// Starts a process that removes `path` once nobody holds the write end of a
// pipe any more, and returns that write end (close-on-exec, so programs the
// test starts do not hold it). The directory then goes when the process that
// made it ends in any way: a normal exit, _exit in a child, a crash, a
// sanitizer report, or ctest's kill at a timeout, none of which run the
// destructor. The remover is a grandchild in a session of its own, so the
// caller never has to reap it and signals to the test's process group miss
// it. Returns -1 when it cannot be started; the destructor still removes the
// directory on a normal end.
int startRemover(const fs::path& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  static const char kScript[] =
      "(trap '' HUP INT TERM; cat <&3 >/dev/null; exec 3<&-; "
      "chmod -R u+rwx -- \"$1\"; rm -rf -- \"$1\") &";
  const std::string target = path.string();
  char* const argv[] = {const_cast<char*>("sh"),           const_cast<char*>("-c"),
                        const_cast<char*>(kScript),        const_cast<char*>("pexamo-tmp-remover"),
                        const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  if (spawned != 0) {
    ::close(fds[1]);
    return -1;
  }
  // The shell leaves at once; the remover runs on in the background.
  waitForChild(pid, {.bound = std::chrono::seconds(30), .what = "the remover's shell"});
  return fds[1];
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  fs::path dir = base != nullptr && base[0] == '/' ? fs::path(base) : fs::path("/tmp");
  std::string pattern = (dir / (std::string(prefix) + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throwTempDirError(errno, "mkdtemp " + pattern);
  path_ = fs::path(buffer.data());
  owner_ = ::getpid();
  remover_ = startRemover(path_);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), owner_(other.owner_), remover_(other.remover_) {
  other.path_.clear();
  other.remover_ = -1;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    owner_ = other.owner_;
    remover_ = other.remover_;
    other.path_.clear();
    other.remover_ = -1;
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  if (owner_ != ::getpid()) {
    // A forked copy leaves the folder to its maker; its copy of the pipe goes
    // with it.
    if (remover_ >= 0) ::close(remover_);
    remover_ = -1;
    path_.clear();
    return;
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // A test may have taken away its own permissions on a folder inside.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  path_.clear();
  // The remover finds nothing left to do.
  if (remover_ >= 0) ::close(remover_);
  remover_ = -1;
}

fs::path TempDir::writeFile(const fs::path& relative, std::string_view contents) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  pexamo::test::writeFile(target, contents);
  return target;
}

std::string readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwTempDirError(errno, "open " + path.string());
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throwTempDirError(error, "read " + path.string());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void writeFile(const fs::path& path, std::string_view contents) {
  std::string pattern = path.string() + ".tmp.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) throwTempDirError(errno, "mkostemp " + pattern);
  const fs::path temporary(buffer.data());
  try {
    writeAll(fd, contents, temporary);
    if (::close(fd) != 0) throwTempDirError(errno, "close " + temporary.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throwTempDirError(error, "rename to " + path.string());
  }
}

std::string deterministicBytes(std::size_t size, std::uint64_t seed) {
  // splitmix64: fast, and good enough that no compression or pattern in the
  // data can hide a corrupted or misplaced range.
  std::string data(size, '\0');
  std::uint64_t state = seed;
  std::size_t i = 0;
  while (i < size) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int byte = 0; byte < 8 && i < size; ++byte, ++i) {
      data[i] = static_cast<char>((z >> (8 * byte)) & 0xff);
    }
  }
  return data;
}

}  // namespace pexamo::test
