/*
 * Takes and releases exclusive flock locks, held either by an object between calls or just around
 * one read or removal. Opening goes through the helpers in detail, whose descriptors close
 * themselves unless released, so a throw part-way closes what was opened.
 */
#include "auth/distributed_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "auth/private_files.h"

namespace varnel::auth {

std::string DistributedLock::Error::description() const {
  if (kind_ == Kind::failToCreateFileDescriptor) {
    return "failToCreateFileDescriptor(message: \"" + message_ + "\", path: \"" +
           path_.value_or("") + "\")";
  }
  return "failToAquireLock(message: \"" + message_ + "\")";
}

DistributedLock::DistributedLock(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

DistributedLock::~DistributedLock() {
  unlock();
}

void DistributedLock::acquire() {
  detail::OpenedFile opened = detail::openInPrivateDirectory(fileURL_, O_RDWR | O_CREAT, 0600);
  if (!opened.file) {
    fileDescriptor_ = -1;
    throw Error::failToCreateFileDescriptor(detail::errnoMessage(opened.error), fileURL_.string());
  }
  const int fd = opened.file.get();
  if (detail::lockFile(fd, LOCK_EX) != 0) {
    const int error = errno;
    fileDescriptor_ = -1;  // closed with `opened`: nothing is held
    throw Error::failToAquireLock(detail::errnoMessage(error));
  }
  // Ownership moves to the member only once the lock is held; the throws above leave the closing
  // to the local.
  fileDescriptor_ = opened.file.release();
}

void DistributedLock::lock() noexcept {
  try {
    acquire();
  } catch (...) {
  }
}

void DistributedLock::unlock() noexcept {
  // Lets the destructor follow an explicit unlock() without closing a descriptor number that may
  // by then belong to another file.
  if (fileDescriptor_ == -1) return;
  ::flock(fileDescriptor_, LOCK_UN);
  ::close(fileDescriptor_);
  fileDescriptor_ = -1;
}

std::string DistributedLock::debugDescription() const {
  return "DistributedLock(" + fileURL_.string() + ")";
}

std::vector<std::uint8_t> readLockedContents(const std::filesystem::path& file) {
  detail::LockedFile locked = detail::openLocked(file, O_RDONLY);
  if (locked.lockFailed) throw DataError(DataError::Kind::failedToLockFile);
  if (!locked.opened.file) detail::fileError(locked.opened.error, file, true).raise();
  const int fd = locked.opened.file.get();
  std::vector<std::uint8_t> contents;
  const bool read = detail::readWholeFile(fd, contents, kLockedFileSizeLimit);
  // Saved before unlocking, which may overwrite errno. An unlock failure is reported ahead of a
  // read failure.
  const int readError = errno;
  if (detail::lockFile(fd, LOCK_UN) != 0) throw DataError(DataError::Kind::failToUnlockFile);
  if (!read) detail::fileError(readError, file, true).raise();
  return contents;
}

void removeLockedItem(const std::filesystem::path& file) {
  detail::LockedFile locked = detail::openLocked(file, O_RDWR);
  if (locked.lockFailed) throw FileManagerError(FileManagerError::Kind::failedToLockFile);
  if (!locked.opened.file) return;
  // Unlinks by name relative to the directory already opened, and before unlocking, so the removal
  // happens under the lock.
  if (::unlinkat(locked.opened.directory.get(), file.filename().c_str(), 0) != 0) {
    detail::fileError(errno, file, false).raise();  // closing releases the lock
  }
  // The file is already gone when this throws; the error does not mean that it is still there.
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    throw FileManagerError(FileManagerError::Kind::failToUnlockFile);
  }
}

}  // namespace varnel::auth
