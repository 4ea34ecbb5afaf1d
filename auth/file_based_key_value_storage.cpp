/*
 * Turns asynchronous storage calls into blocking file work on one serial queue. Each public call
 * hands a lambda to run, which calls the matching private method and passes its Result to the
 * completion. Those methods refuse a bad key first, then take the key's lock file, work relative
 * to the directory descriptor that came with it, and unlock. Where absence alone settles the
 * answer, they look for the data file before locking. Values pass through sealed on the way to
 * disk and through opened on the way back. The members do not change after construction, so what
 * one operation leaves for the next is on disk.
 */
#include "auth/file_based_key_value_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auth/distributed_lock.h"
#include "auth/private_files.h"
#include "auth/storage_entry.h"
#include "platform/coding/json_decoder.h"
#include "platform/coding/json_encoder.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_manager.h"

namespace varnel::auth {
namespace {

// Keys are the library's own, but one with a slash would name another
// directory: such keys are refused.
bool isValidKey(const std::string& key) {
  // A NUL is refused because calls that take a C string, such as lstat, stop at it: "a\0b" would
  // name the file of key "a". An empty key would leave the bare name prefix + ".".
  return !key.empty() && key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

// Gives a refused key the same error form as a failed file call, with EINVAL as the cause. The
// flag is true from read and false from writes and removals.
platform::Error invalidKeyError(const std::filesystem::path& file, bool reading) {
  return detail::fileError(EINVAL, file, reading);
}

}  // namespace

// Members are initialised in the order the class declares them, so codingContext_ must stay
// declared after configuration_: it reads clientID from the member, the parameter having been
// moved from by then.
FileBasedKeyValueStorage::FileBasedKeyValueStorage(std::string namePrefix,
                                                   Configuration configuration)
    : namePrefix_(std::move(namePrefix)),
      queue_(platform::dispatch::Queue::makeSerial(std::string(kQueueLabel))),
      configuration_(std::move(configuration)),
      codingContext_{configuration_.clientID} {}

std::string FileBasedKeyValueStorage::description() const {
  return "FileBasedKeyValueStorage." + namePrefix_;
}

// With containerURL "/data", prefix "p" and key "k" this gives "/data/p.k". The key is not checked
// here, so callers test isValidKey before they use the path for anything but an error.
std::filesystem::path FileBasedKeyValueStorage::fileURL(const std::string& key) const {
  return configuration_.containerURL / (namePrefix_ + "." + key);
}

std::filesystem::path FileBasedKeyValueStorage::lockFileURL(const std::string& key) const {
  return configuration_.containerURL / (namePrefix_ + "." + key + ".lock");
}

// The work item holds a strong reference, so the storage outlives its queued work even if the
// caller drops it. shared_from_this needs the object to be owned by a shared_ptr already.
// Completions run inside the item: one that blocks waiting for another operation of this storage
// would wait forever, as the queue is serial.
template <class F>
void FileBasedKeyValueStorage::run(F work) {
  queue_->async(
      [self = std::static_pointer_cast<const FileBasedKeyValueStorage>(shared_from_this()),
       work = std::move(work)]() mutable { work(*self); });
}

// Encodes to JSON, then runs the secure coder over the text; an exception from either step becomes
// a failure, so none escapes into the queue. The storage key goes to the coder too.
// FailsafeSecureCoder mixes it into its cipher key, so a file copied to another key's name would
// be decrypted with the wrong one.
platform::Result<Bytes> FileBasedKeyValueStorage::sealed(const AnyCodable& value,
                                                         const std::string& key) const {
  Bytes json;
  try {
    json = platform::coding::JSONEncoder().encode(value);
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
  try {
    return platform::success(configuration_.secureCoder->encode(json, key, codingContext_));
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
}

// Counterpart of sealed: coder, storage key and coding context must be the same as there, or
// existing files no longer open.
platform::Result<StoredValue> FileBasedKeyValueStorage::opened(const Bytes& bytes,
                                                               const std::string& key,
                                                               const CodableType& type) const {
  return decodeStoredContents(bytes, key, type, *configuration_.secureCoder, codingContext_);
}

platform::Result<std::optional<Bytes>> FileBasedKeyValueStorage::contentsUnderLock(
    int directory, const std::filesystem::path& file) const {
  // Only the file name is used, resolved against the descriptor, so the data file comes from the
  // directory opened along with the lock file even if the path has since come to mean another one.
  const platform::FileDescriptor fd =
      detail::openPrivateFileAt(directory, file.filename().string(), O_RDONLY);
  if (!fd) {
    const int error = errno;
    // Not there, or not readable by us: nothing is stored for us.
    if (error == ENOENT || error == EACCES) return platform::success(std::optional<Bytes>());
    return platform::failure(detail::fileError(error, file, true));
  }
  Bytes current;
  if (!detail::readWholeFile(fd.get(), current, kLockedFileSizeLimit)) {
    return platform::failure(detail::fileError(errno, file, true));
  }
  // Writes replace the file whole, so an empty one was never written by us:
  // nothing is stored in it.
  if (current.empty()) return platform::success(std::optional<Bytes>());
  return platform::success(std::optional<Bytes>(std::move(current)));
}

// Unlike read, this decodes while the lock is held, because the caller acts on the value before
// letting go. A file that cannot be read or decoded comes back as a failure, which the callers
// pass on to the test.
platform::Result<StoredValue> FileBasedKeyValueStorage::storedUnderLock(
    int directory, const std::filesystem::path& file, const std::string& key,
    const CodableType& type) const {
  platform::Result<std::optional<Bytes>> contents = contentsUnderLock(directory, file);
  if (const platform::Error* error = contents.failure()) return platform::failure(*error);
  if (!contents.success()->has_value()) return platform::success(StoredValue());
  // The first star follows the pointer from success(), the second unwraps the optional; the two
  // checks above make both valid.
  return opened(**contents.success(), key, type);
}

namespace {

// Whether a name is present in the directory (as anything, links included).
// Reads and removals of a key that was never written create nothing, not even
// the lock file.
bool isPresent(const std::filesystem::path& file) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present. Errors other than ENOENT
  // and ENOTDIR count as present too: the caller then goes on to the locked path, which can report
  // the real error instead of "no value".
  return ::lstat(file.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Only a regular file of ours is ever replaced: anything else in its place
// (a link, a directory, another user's file) is left alone.
bool mayReplace(int directory, const std::string& name) {
  // A false result leaves the reason in errno, which callers turn into the error they return. A
  // missing file may be "replaced", since that is simply the first write; any other fstatat
  // failure keeps its own errno.
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

platform::Result<StoredValue> FileBasedKeyValueStorage::read(const std::string& key,
                                                             const CodableType& type) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, true));
  // Checked without the lock. A file that appears right afterwards is missed, which is the same
  // answer as a read that ran just before the write.
  if (!isPresent(file)) return platform::success(StoredValue());
  detail::LockedFile locked = detail::lockLockFile(lockFileURL(key));
  if (locked.lockFailed) return platform::failure(DataError(DataError::Kind::failedToLockFile));
  if (!locked.opened.file) {
    // ENOENT and EACCES mean no value here, matching contentsUnderLock; other causes are reported
    // against the data file, not the lock file.
    const int error = locked.opened.error;
    if (error == ENOENT || error == EACCES) return platform::success(StoredValue());
    return platform::failure(detail::fileError(error, file, true));
  }
  platform::Result<std::optional<Bytes>> contents =
      contentsUnderLock(locked.opened.directory.get(), file);
  // Unlocking comes before contents is examined, so a failed read releases the lock as well. If
  // unlocking fails, that error is returned and the bytes already read are dropped.
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    return platform::failure(DataError(DataError::Kind::failToUnlockFile));
  }
  // Decrypted after the lock is released: other processes need not wait.
  if (const platform::Error* error = contents.failure()) return platform::failure(*error);
  if (!contents.success()->has_value()) return platform::success(StoredValue());
  return opened(**contents.success(), key, type);
}

platform::Result<void> FileBasedKeyValueStorage::write(const AnyCodable& value,
                                                       const std::string& key) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  // Sealing first means that a value which cannot be encoded or encrypted leaves the old file
  // untouched and creates no lock file.
  platform::Result<Bytes> bytes = sealed(value, key);
  if (const platform::Error* error = bytes.failure()) return platform::failure(*error);
  detail::LockedFile locked = detail::lockLockFile(lockFileURL(key));
  if (!locked.opened.file) return platform::failure(DataError(DataError::Kind::failedToLockFile));
  const int directory = locked.opened.directory.get();
  const std::string name = file.filename().string();
  // The order matters for errno too: when mayReplace refuses, replaceContents does not run and
  // cannot overwrite the reason that fileError reads.
  if (!mayReplace(directory, name) || !detail::replaceContents(directory, name, *bytes.success())) {
    return platform::failure(detail::fileError(errno, file, false));
  }
  // The new content is already in place at this point, so a failToUnlockFile error does not mean
  // that the write was undone.
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    return platform::failure(DataError(DataError::Kind::failToUnlockFile));
  }
  return platform::success();
}

platform::Result<void> FileBasedKeyValueStorage::remove(const std::string& key) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  if (!isPresent(file)) return platform::success();
  detail::LockedFile locked = detail::lockLockFile(lockFileURL(key));
  // Removals report lock trouble as FileManagerError, while reads and writes use DataError;
  // callers that match on the type depend on the difference.
  if (locked.lockFailed) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failedToLockFile));
  }
  if (!locked.opened.file) return platform::success();  // no directory: nothing to remove
  const int directory = locked.opened.directory.get();
  // ENOENT is fine because another process may have removed the file between isPresent and the
  // lock. unlinkat removes a link itself, not its target. The directory sync that follows makes
  // the removal durable; its result is ignored, since the name is gone either way.
  if (::unlinkat(directory, file.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return platform::failure(detail::fileError(errno, file, false));
  }
  (void)::fsync(directory);
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failToUnlockFile));
  }
  return platform::success();
}

// Yields true when written, false when the test refused. The test can run twice: once without the
// lock when no file is present, then again under the lock, since another process may have stored
// something meanwhile. It should therefore give the same answer for the same input and have no
// side effects that count calls.
platform::Result<bool> FileBasedKeyValueStorage::writeIfLocked(
    const AnyCodable& value, const std::string& key, const CodableType& type,
    const StoredValueTest& shouldWrite) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  // Done before the test is asked, so an encoding failure is reported even where the test would
  // have refused.
  platform::Result<Bytes> bytes = sealed(value, key);
  if (const platform::Error* error = bytes.failure()) return platform::failure(*error);

  // Refused with nothing stored: nothing is created, not even the lock file.
  if (!isPresent(file) && !shouldWrite(platform::success(StoredValue()))) return false;
  detail::LockedFile locked = detail::lockLockFile(lockFileURL(key));
  if (!locked.opened.file) return platform::failure(DataError(DataError::Kind::failedToLockFile));
  const int directory = locked.opened.directory.get();
  const std::string name = file.filename().string();

  // What is there now, judged under the lock.
  const platform::Result<StoredValue> stored = storedUnderLock(directory, file, key, type);
  bool wrote = false;
  // The test also sees a failed read or decode. If it agrees, an undecodable file is overwritten;
  // if it refuses, the result is false and the stored error is not returned.
  if (shouldWrite(stored)) {
    if (!mayReplace(directory, name) ||
        !detail::replaceContents(directory, name, *bytes.success())) {
      return platform::failure(detail::fileError(errno, file, false));
    }
    wrote = true;
  }
  // Reached after a refusal as well as after a write, so both release the lock.
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    return platform::failure(DataError(DataError::Kind::failToUnlockFile));
  }
  return wrote;
}

platform::Result<bool> FileBasedKeyValueStorage::removeIfLocked(
    const std::string& key, const CodableType& type, const StoredValueTest& shouldRemove) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  if (!isPresent(file)) return false;
  detail::LockedFile locked = detail::lockLockFile(lockFileURL(key));
  if (locked.lockFailed) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failedToLockFile));
  }
  if (!locked.opened.file) return false;  // no directory: gone already
  const int directory = locked.opened.directory.get();
  const platform::Result<StoredValue> stored = storedUnderLock(directory, file, key, type);
  // A missing or empty file holds nothing: the test is not asked and the result is false. A file
  // that fails to read or decode does count as holding something, so the test can choose to have
  // it cleared away.
  const bool holdsValue = stored.isFailure() || stored.success()->has_value();
  bool removed = false;
  if (holdsValue && shouldRemove(stored)) {
    // Unlike in remove, ENOENT is an error here, because the file was found under this same lock a
    // moment ago.
    if (::unlinkat(directory, file.filename().c_str(), 0) != 0) {
      return platform::failure(detail::fileError(errno, file, false));
    }
    (void)::fsync(directory);
    removed = true;
  }
  if (detail::lockFile(locked.opened.file.get(), LOCK_UN) != 0) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failToUnlockFile));
  }
  return removed;
}

void FileBasedKeyValueStorage::getValue(const std::string& key, CodableType type,
                                        GetCompletion completion) {
  // The key is captured by value: the work runs after this call may have returned, when the
  // caller's string may be gone.
  run([key, type = std::move(type), completion = std::move(completion)](
          const FileBasedKeyValueStorage& self) { completion(self.read(key, type)); });
}

void FileBasedKeyValueStorage::setValue(AnyCodable value, const std::string& key,
                                        StorageCompletion completion) {
  run([key, value = std::move(value), completion = std::move(completion)](
          const FileBasedKeyValueStorage& self) { completion(self.write(value, key)); });
}

void FileBasedKeyValueStorage::removeValue(const std::string& key, StorageCompletion completion) {
  run([key, completion = std::move(completion)](const FileBasedKeyValueStorage& self) {
    completion(self.remove(key));
  });
}

// shouldWrite runs on the storage's queue, and its deciding call holds the file lock, so a slow
// test holds up other processes that want this key.
void FileBasedKeyValueStorage::setValueIf(AnyCodable value, const std::string& key,
                                          CodableType type, StoredValueTest shouldWrite,
                                          ConditionalCompletion completion) {
  run([key, value = std::move(value), type = std::move(type), shouldWrite = std::move(shouldWrite),
       completion = std::move(completion)](const FileBasedKeyValueStorage& self) {
    completion(self.writeIfLocked(value, key, type, shouldWrite));
  });
}

// shouldRemove runs on the queue under the file lock, and not at all when nothing is stored.
void FileBasedKeyValueStorage::removeValueIf(const std::string& key, CodableType type,
                                             StoredValueTest shouldRemove,
                                             ConditionalCompletion completion) {
  run([key, type = std::move(type), shouldRemove = std::move(shouldRemove),
       completion = std::move(completion)](const FileBasedKeyValueStorage& self) {
    completion(self.removeIfLocked(key, type, shouldRemove));
  });
}

}  // namespace varnel::auth
