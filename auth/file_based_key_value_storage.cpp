#include "auth/file_based_key_value_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "auth/distributed_lock.h"
#include "auth/private_files.h"
#include "auth/storage_entry.h"
#include "platform/coding/json_decoder.h"
#include "platform/coding/json_encoder.h"
#include "platform/foundation/file_manager.h"

namespace varnel::auth {
namespace {

// Keys are the library's own, but one with a slash would name another
// directory: such keys are refused.
bool isValidKey(const std::string& key) {
  return !key.empty() && key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

platform::Error invalidKeyError(const std::filesystem::path& file, bool reading) {
  return detail::fileError(EINVAL, file, reading);
}

}  // namespace

FileBasedKeyValueStorage::FileBasedKeyValueStorage(std::string namePrefix,
                                                   Configuration configuration)
    : namePrefix_(std::move(namePrefix)),
      queue_(platform::dispatch::Queue::makeSerial(std::string(kQueueLabel))),
      configuration_(std::move(configuration)),
      codingContext_{configuration_.clientID} {}

std::string FileBasedKeyValueStorage::description() const {
  return "FileBasedKeyValueStorage." + namePrefix_;
}

std::filesystem::path FileBasedKeyValueStorage::fileURL(const std::string& key) const {
  return configuration_.containerURL / (namePrefix_ + "." + key);
}

template <class F>
void FileBasedKeyValueStorage::run(F work) {
  queue_->async(
      [self = std::static_pointer_cast<const FileBasedKeyValueStorage>(shared_from_this()),
       work = std::move(work)]() mutable { work(*self); });
}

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

platform::Result<StoredValue> FileBasedKeyValueStorage::opened(const Bytes& bytes,
                                                               const std::string& key,
                                                               const CodableType& type) const {
  return decodeStoredContents(bytes, key, type, *configuration_.secureCoder, codingContext_);
}

platform::Result<StoredValue> FileBasedKeyValueStorage::storedUnderLock(
    int fd, const std::filesystem::path& file, const std::string& key,
    const CodableType& type) const {
  Bytes current;
  if (!detail::readWholeFile(fd, current, kLockedFileSizeLimit)) {
    return platform::failure(detail::fileError(errno, file, true));
  }
  if (current.empty()) return platform::success(StoredValue());
  return opened(current, key, type);
}

platform::Result<StoredValue> FileBasedKeyValueStorage::read(const std::string& key,
                                                             const CodableType& type) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, true));
  Bytes bytes;
  try {
    bytes = readLockedContents(file);
  } catch (...) {
    platform::Error error = platform::Error::fromCurrentException();
    // Not there, or not readable by us: nothing is stored for us.
    if (error.domain() == std::string(platform::ErrorDomain::cocoa) &&
        (error.code() == platform::FileErrorCode::readNoSuchFile ||
         error.code() == platform::FileErrorCode::readNoPermission)) {
      return platform::success(StoredValue());
    }
    return platform::failure(std::move(error));
  }
  return opened(bytes, key, type);
}

platform::Result<void> FileBasedKeyValueStorage::write(const AnyCodable& value,
                                                       const std::string& key) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  platform::Result<Bytes> bytes = sealed(value, key);
  if (const platform::Error* error = bytes.failure()) return platform::failure(*error);
  detail::LockedFile locked = detail::openLocked(file, O_RDWR | O_CREAT, 0600);
  if (!locked.opened.file) return platform::failure(DataError(DataError::Kind::failedToLockFile));
  const int fd = locked.opened.file.get();
  if (!detail::replaceContents(fd, *bytes.success())) {
    return platform::failure(detail::fileError(errno, file, false));
  }
  if (detail::lockFile(fd, LOCK_UN) != 0) {
    return platform::failure(DataError(DataError::Kind::failToUnlockFile));
  }
  return platform::success();
}

platform::Result<void> FileBasedKeyValueStorage::remove(const std::string& key) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  try {
    removeLockedItem(file);
  } catch (...) {
    platform::Error error = platform::Error::fromCurrentException();
    if (error.domain() == std::string(platform::ErrorDomain::cocoa) &&
        error.code() == platform::FileErrorCode::noSuchFile) {
      return platform::success();
    }
    return platform::failure(std::move(error));
  }
  return platform::success();
}

platform::Result<bool> FileBasedKeyValueStorage::writeIfLocked(
    const AnyCodable& value, const std::string& key, const CodableType& type,
    const StoredValueTest& shouldWrite) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  platform::Result<Bytes> bytes = sealed(value, key);
  if (const platform::Error* error = bytes.failure()) return platform::failure(*error);

  detail::LockedFile locked = detail::openLocked(file, O_RDWR);
  if (!locked.opened.file && !locked.lockFailed && locked.opened.error == ENOENT) {
    if (!shouldWrite(platform::success(StoredValue()))) return false;
    locked = detail::openLocked(file, O_RDWR | O_CREAT, 0600);
  }
  if (!locked.opened.file) return platform::failure(DataError(DataError::Kind::failedToLockFile));
  const int fd = locked.opened.file.get();

  // What is there now, judged under the lock. An empty file is one we (or a
  // writer that died) just created: nothing is stored in it.
  const platform::Result<StoredValue> stored = storedUnderLock(fd, file, key, type);
  bool wrote = false;
  if (shouldWrite(stored)) {
    if (!detail::replaceContents(fd, *bytes.success())) {
      return platform::failure(detail::fileError(errno, file, false));
    }
    wrote = true;
  }
  if (detail::lockFile(fd, LOCK_UN) != 0) {
    return platform::failure(DataError(DataError::Kind::failToUnlockFile));
  }
  return wrote;
}

platform::Result<bool> FileBasedKeyValueStorage::removeIfLocked(
    const std::string& key, const CodableType& type, const StoredValueTest& shouldRemove) const {
  const std::filesystem::path file = fileURL(key);
  if (!isValidKey(key)) return platform::failure(invalidKeyError(file, false));
  detail::LockedFile locked = detail::openLocked(file, O_RDWR);
  if (locked.lockFailed) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failedToLockFile));
  }
  if (!locked.opened.file) return false;  // gone already
  const int fd = locked.opened.file.get();
  const platform::Result<StoredValue> stored = storedUnderLock(fd, file, key, type);
  const bool holdsValue = stored.isFailure() || stored.success()->has_value();
  bool removed = false;
  if (holdsValue && shouldRemove(stored)) {
    if (::unlinkat(locked.opened.directory.get(), file.filename().c_str(), 0) != 0) {
      return platform::failure(detail::fileError(errno, file, false));
    }
    removed = true;
  }
  if (detail::lockFile(fd, LOCK_UN) != 0) {
    return platform::failure(FileManagerError(FileManagerError::Kind::failToUnlockFile));
  }
  return removed;
}

void FileBasedKeyValueStorage::getValue(const std::string& key, CodableType type,
                                        GetCompletion completion) {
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

void FileBasedKeyValueStorage::setValueIf(AnyCodable value, const std::string& key,
                                          CodableType type, StoredValueTest shouldWrite,
                                          ConditionalCompletion completion) {
  run([key, value = std::move(value), type = std::move(type), shouldWrite = std::move(shouldWrite),
       completion = std::move(completion)](const FileBasedKeyValueStorage& self) {
    completion(self.writeIfLocked(value, key, type, shouldWrite));
  });
}

void FileBasedKeyValueStorage::removeValueIf(const std::string& key, CodableType type,
                                             StoredValueTest shouldRemove,
                                             ConditionalCompletion completion) {
  run([key, type = std::move(type), shouldRemove = std::move(shouldRemove),
       completion = std::move(completion)](const FileBasedKeyValueStorage& self) {
    completion(self.removeIfLocked(key, type, shouldRemove));
  });
}

}  // namespace varnel::auth
