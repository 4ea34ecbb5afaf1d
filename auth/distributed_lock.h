// Inter-process locks on files with flock(2): DistributedLock, a lock object
// bound to one lock file, and the whole-file read and the removal that hold a
// file's own exclusive lock while they touch it.
//
// The locks are advisory (they order only code that takes them), exclusive
// and blocking, without a time-out; they belong to the open file description,
// so they exclude other processes and other descriptors in this process, not
// other threads using the same object. Lock files live only in the storage
// directory (see private_files.h): created 0600, never followed through a
// symbolic link, never deleted, never read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace varnel::auth {

// An exclusive lock on one lock file. Two states: not held (no descriptor)
// and held (a descriptor open and locked). Not re-entrant and not for
// concurrent use of one object; callers serialise their use (the session
// manager through its serial queue). Destroying a held lock releases it.
class DistributedLock {
 public:
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { failToCreateFileDescriptor, failToAquireLock };

    static Error failToCreateFileDescriptor(std::string message, std::string path) {
      return Error(Kind::failToCreateFileDescriptor, std::move(message), std::move(path));
    }
    static Error failToAquireLock(std::string message) {
      return Error(Kind::failToAquireLock, std::move(message), std::nullopt);
    }

    Kind kind() const noexcept { return kind_; }
    // The system's text for errno.
    const std::string& message() const noexcept { return message_; }
    // The lock file's path (failToCreateFileDescriptor only).
    const std::optional<std::string>& path() const noexcept { return path_; }

    std::string description() const override;
    std::optional<std::string> domain() const override {
      return "VarnelAuth.DistributedLock.Error";
    }
    std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

    friend bool operator==(const Error& a, const Error& b) {
      return a.kind_ == b.kind_ && a.message_ == b.message_ && a.path_ == b.path_;
    }

   private:
    Error(Kind kind, std::string message, std::optional<std::string> path)
        : kind_(kind), message_(std::move(message)), path_(std::move(path)) {}
    Kind kind_;
    std::string message_;
    std::optional<std::string> path_;
  };

  // Nothing is opened until the lock is taken.
  explicit DistributedLock(std::filesystem::path fileURL);
  virtual ~DistributedLock();
  DistributedLock(const DistributedLock&) = delete;
  DistributedLock& operator=(const DistributedLock&) = delete;

  const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
  // The open descriptor while held; -1 otherwise.
  int fileDescriptor() const noexcept { return fileDescriptor_; }

  // Opens the lock file (creating it 0600) and waits for its exclusive lock.
  // Throws Error: failToCreateFileDescriptor (with the path) when it cannot
  // be opened, failToAquireLock when flock fails (nothing is then held).
  void acquire();
  // acquire() with every failure ignored.
  void lock() noexcept;
  // Releases the lock and closes the descriptor; nothing when not held.
  void unlock() noexcept;

  // "DistributedLock(<path>)".
  std::string debugDescription() const;

 private:
  std::filesystem::path fileURL_;
  int fileDescriptor_ = -1;
};

// The errors of the locked whole-file read and of the file storage's locked
// write (DataError), and of the locked removal (FileManagerError).
template <class Tag>
class LockingError final : public platform::TypedError<LockingError<Tag>> {
 public:
  enum class Kind { failedToLockFile, failToUnlockFile };

  explicit LockingError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  std::string description() const override {
    return kind_ == Kind::failedToLockFile ? "failedToLockFile" : "failToUnlockFile";
  }
  std::optional<std::string> domain() const override { return std::string(Tag::kDomain); }
  std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

  friend bool operator==(const LockingError& a, const LockingError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

struct DataErrorTag {
  static constexpr const char* kDomain = "VarnelAuth.Data.Error";
};
struct FileManagerErrorTag {
  static constexpr const char* kDomain = "VarnelAuth.FileManager.Error";
};
using DataError = LockingError<DataErrorTag>;
using FileManagerError = LockingError<FileManagerErrorTag>;

// Session files are small; anything larger is refused rather than read.
inline constexpr std::size_t kLockedFileSizeLimit = 1024 * 1024;

// The whole content of the file, read under its exclusive lock. Throws the
// platform's file error when it cannot be opened (260 for a missing file),
// DataError when locking or unlocking fails (the data is then not returned).
std::vector<std::uint8_t> readLockedContents(const std::filesystem::path& file);

// Removes the file while holding its exclusive lock; a file that cannot be
// opened counts as gone (no error). Throws FileManagerError when locking or
// unlocking fails, the platform's file error when the removal fails. A reader
// that opened the file before keeps its content; later ones find no file.
void removeLockedItem(const std::filesystem::path& file);

}  // namespace varnel::auth
