// FileBasedKeyValueStorage: one of the session stores. Each key is one file in
// the storage directory, named prefix + "." + key, holding the value's JSON
// (default coders: dates as seconds since 2001) passed through a SecureCoder,
// with nothing added.
//
// The library may run in several processes at once, so every read, write and
// removal holds flock(LOCK_EX) on the key's lock file (the data file's name
// followed by ".lock", created 0600 beside it and never removed) while it
// touches the data file. A write never changes the data file in place: the
// new bytes go to a temporary 0600 file in the same directory, which is
// synced and renamed over the data file, and the directory is synced, so a
// process killed at any moment leaves the old content or the new one. An
// empty data file holds nothing. Files are opened only inside the storage
// directory without following links (see private_files.h); a write refuses
// to replace anything but a regular file of the user. Encryption runs before
// the lock is taken, decryption after it is released, except in the
// conditional forms, which judge the stored value under the lock. Reading or
// removing a key that was never written creates nothing.
//
// Every operation is one work item on the storage's own serial queue
// (labelled "com.varnel.auth-service", but not the service's queue) and calls
// its completion there. A missing file is never an error: reads report no
// value, removals succeed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/async_key_value_storage.h"
#include "auth/secure_coder.h"
#include "platform/dispatch/dispatch.h"

namespace varnel::auth {

class FileBasedKeyValueStorage final : public AsyncKeyValueStorage {
 public:
  struct Configuration {
    // The storage directory; the storage does not create it.
    std::filesystem::path containerURL;
    // Becomes the coding context of every file.
    std::string clientID;
    std::shared_ptr<const SecureCoder> secureCoder;
  };

  static constexpr std::string_view kQueueLabel = "com.varnel.auth-service";

  FileBasedKeyValueStorage(std::string namePrefix, Configuration configuration);

  // "FileBasedKeyValueStorage.<prefix>".
  std::string description() const override;
  const std::string& namePrefix() const noexcept { return namePrefix_; }
  const Configuration& configuration() const noexcept { return configuration_; }
  // containerURL / (prefix + "." + key).
  std::filesystem::path fileURL(const std::string& key) const;
  // fileURL(key) followed by ".lock".
  std::filesystem::path lockFileURL(const std::string& key) const;

  void getValue(const std::string& key, CodableType type, GetCompletion completion) override;
  // Write errors: the encoder's, the coder's, DataError (also when the file
  // cannot be opened, as in a missing directory), the platform's write error.
  void setValue(AnyCodable value, const std::string& key, StorageCompletion completion) override;
  void removeValue(const std::string& key, StorageCompletion completion) override;
  // The stored value is read and judged, and the new one written, under the
  // file's lock: no process that locks the file can come between.
  void setValueIf(AnyCodable value, const std::string& key, CodableType type,
                  StoredValueTest shouldWrite, ConditionalCompletion completion) override;
  void removeValueIf(const std::string& key, CodableType type, StoredValueTest shouldRemove,
                     ConditionalCompletion completion) override;

 private:
  platform::Result<Bytes> sealed(const AnyCodable& value, const std::string& key) const;
  platform::Result<StoredValue> opened(const Bytes& bytes, const std::string& key,
                                       const CodableType& type) const;
  // The data file's bytes in `directory`; none when it is missing or empty.
  // The caller holds the lock.
  platform::Result<std::optional<Bytes>> contentsUnderLock(int directory,
                                                           const std::filesystem::path& file) const;
  // What the data file in `directory` holds now; the caller holds the lock.
  platform::Result<StoredValue> storedUnderLock(int directory, const std::filesystem::path& file,
                                                const std::string& key,
                                                const CodableType& type) const;
  platform::Result<StoredValue> read(const std::string& key, const CodableType& type) const;
  platform::Result<void> write(const AnyCodable& value, const std::string& key) const;
  platform::Result<void> remove(const std::string& key) const;
  platform::Result<bool> writeIfLocked(const AnyCodable& value, const std::string& key,
                                       const CodableType& type,
                                       const StoredValueTest& shouldWrite) const;
  platform::Result<bool> removeIfLocked(const std::string& key, const CodableType& type,
                                        const StoredValueTest& shouldRemove) const;
  template <class F>
  void run(F work);

  std::string namePrefix_;
  platform::dispatch::QueuePtr queue_;
  Configuration configuration_;
  SecureCodingContext codingContext_;
};

}  // namespace varnel::auth
