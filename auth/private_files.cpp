#include "auth/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/file_manager.h"

namespace varnel::auth::detail {
namespace {

constexpr mode_t kGroupAndOther = S_IRWXG | S_IRWXO;

// Owner and mode of a descriptor we opened; errno on refusal.
bool makePrivate(int fd, bool expectDirectory) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (expectDirectory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    errno = expectDirectory ? ENOTDIR : EINVAL;
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((info.st_mode & kGroupAndOther) != 0 &&
      ::fchmod(fd, info.st_mode & ~kGroupAndOther & 07777) != 0) {
    return false;
  }
  return true;
}

}  // namespace

OpenedFile openInPrivateDirectory(const std::filesystem::path& file, int flags, mode_t mode) {
  OpenedFile opened;
  const std::filesystem::path name = file.filename();
  if (name.empty() || name == "." || name == "..") {
    opened.error = EINVAL;
    return opened;
  }
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
  opened.directory = platform::FileDescriptor(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.directory || !makePrivate(opened.directory.get(), true)) {
    opened.error = errno;
    opened.directory.reset();
    return opened;
  }
  opened.file = platform::FileDescriptor(
      ::openat(opened.directory.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!opened.file || !makePrivate(opened.file.get(), false)) {
    opened.error = errno;
    opened.file.reset();
  }
  return opened;
}

LockedFile openLocked(const std::filesystem::path& file, int flags, mode_t mode) {
  // A handful of rounds: each one means another process removed or replaced
  // the file in the moment between our open and our lock.
  constexpr int kRounds = 16;
  LockedFile locked;
  for (int round = 0; round < kRounds; ++round) {
    locked.opened = openInPrivateDirectory(file, flags, mode);
    if (!locked.opened.file) return locked;
    if (lockFile(locked.opened.file.get(), LOCK_EX) != 0) {
      locked.opened.error = errno;
      locked.opened.file.reset();
      locked.lockFailed = true;
      return locked;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(locked.opened.file.get(), &held) == 0 &&
        ::fstatat(locked.opened.directory.get(), file.filename().c_str(), &named,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return locked;
    }
    // Closing releases the lock of the file that is gone.
  }
  locked.opened.file.reset();
  locked.opened.error = EAGAIN;
  return locked;
}

int lockFile(int fd, int operation) {
  const auto attempt = [&] {
    int rc;
    do {
      rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
  };
  if ((operation & LOCK_EX) != 0 && (operation & LOCK_NB) == 0) {
    const platform::dispatch::BlockingScope blocking;
    return attempt();
  }
  return attempt();
}

bool readWholeFile(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
  out.clear();
  std::uint8_t buffer[16 * 1024];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    out.insert(out.end(), buffer, buffer + n);
    offset += n;
  }
}

bool replaceContents(int fd, std::span<const std::uint8_t> bytes) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

std::string errnoMessage(int errnoValue) {
  return std::generic_category().message(errnoValue);
}

platform::Error fileError(int errnoValue, const std::filesystem::path& path, bool reading) {
  std::int64_t code;
  switch (errnoValue) {
    case ENOENT:
      code =
          reading ? platform::FileErrorCode::readNoSuchFile : platform::FileErrorCode::noSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = reading ? platform::FileErrorCode::readNoPermission
                     : platform::FileErrorCode::writeNoPermission;
      break;
    case ENAMETOOLONG:
      code = reading ? platform::FileErrorCode::readInvalidFileName
                     : platform::FileErrorCode::writeInvalidFileName;
      break;
    case ENOSPC:
    case EDQUOT:
      code =
          reading ? platform::FileErrorCode::readUnknown : platform::FileErrorCode::writeOutOfSpace;
      break;
    case EROFS:
      code = reading ? platform::FileErrorCode::readUnknown
                     : platform::FileErrorCode::writeVolumeReadOnly;
      break;
    default:
      code = reading ? platform::FileErrorCode::readUnknown : platform::FileErrorCode::writeUnknown;
      break;
  }
  platform::Value userInfo = platform::Value::dictionary({
      {std::string(platform::ErrorKey::filePath), path.string()},
      {std::string(platform::ErrorKey::underlyingError), platform::Error::posix(errnoValue)},
  });
  return platform::GenericError(std::string(platform::ErrorDomain::cocoa), code, "",
                                std::move(userInfo));
}

}  // namespace varnel::auth::detail
