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

platform::FileDescriptor openPrivateFileAt(int directory, const std::string& name, int flags,
                                           mode_t mode) {
  platform::FileDescriptor file(
      ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file && !makePrivate(file.get(), false)) {
    const int error = errno;
    file.reset();
    errno = error;
  }
  return file;
}

LockedFile lockLockFile(const std::filesystem::path& lockFile) {
  LockedFile locked;
  locked.opened = openInPrivateDirectory(lockFile, O_RDWR | O_CREAT, 0600);
  if (!locked.opened.file) return locked;
  if (detail::lockFile(locked.opened.file.get(), LOCK_EX) != 0) {
    locked.opened.error = errno;
    locked.opened.file.reset();
    locked.lockFailed = true;
  }
  return locked;
}

std::string temporaryNameFor(const std::string& name) {
  // Hidden, and never the name of a data file (those begin with their prefix).
  return "." + name + ".tmp";
}

bool replaceContents(int directory, const std::string& name, std::span<const std::uint8_t> bytes) {
  const std::string temporary = temporaryNameFor(name);
  // Whatever is there was left by a writer that died under the lock we hold.
  if (::unlinkat(directory, temporary.c_str(), 0) != 0 && errno != ENOENT) return false;
  platform::FileDescriptor file(::openat(directory, temporary.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
  if (!file) return false;
  const auto fail = [&] {
    const int error = errno;
    file.reset();
    ::unlinkat(directory, temporary.c_str(), 0);
    errno = error;
    return false;
  };
  // The umask may have taken bits away, never added any; make it exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return fail();
  if (file.close() != 0) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  // The rename itself must reach the disk, or a crash could bring back the
  // old name (or none).
  return ::fsync(directory) == 0;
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
