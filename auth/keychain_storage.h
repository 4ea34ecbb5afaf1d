// KeychainStorage: one of the session stores. Each value is kept, as compact
// JSON (default coders: dates as seconds since 2001), in a generic-password
// item of the Secret Service with the service "varnel-auth" and the storage
// key as account (plus the access group when one is set). The items carry
// plain "service" and "account" attributes, so
//   secret-tool lookup service varnel-auth account com.varnel.active-session
// finds the session. Items live in the libsecret schema "org.pexamo.VarnelAuth"
// unless another is injected.
//
// Every operation runs as one work item on the storage's serial queue
// "com.varnel.session-storage", one at a time in submission order, and calls
// its completion there. The keychain calls block on D-Bus; the keychain layer
// marks them as blocking, so the dispatch pool grows meanwhile. Across
// processes each keychain call is the only unit of atomicity.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/async_key_value_storage.h"
#include "auth/distributed_lock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"

namespace varnel::auth {

// The four item calls the keychain storage makes, so that tests can put a
// refusing or recording keychain in the Secret Service's place. Any thread.
class KeychainItemCalls {
 public:
  virtual ~KeychainItemCalls() = default;
  virtual platform::keychain::CopyMatchingResult copyMatching(
      const platform::keychain::Query& query) const = 0;
  virtual platform::keychain::OSStatus update(
      const platform::keychain::Query& query,
      const platform::keychain::Query& attributesToUpdate) const = 0;
  virtual platform::keychain::OSStatus add(const platform::keychain::Query& attributes) const = 0;
  virtual platform::keychain::OSStatus deleteItems(
      const platform::keychain::Query& query) const = 0;

  // The Secret Service, in one of our libsecret schemas.
  static std::shared_ptr<KeychainItemCalls> secretService(std::string schemaName);
};

class KeychainStorage final : public AsyncKeyValueStorage {
 public:
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { keychainError, encodingError, decodingError };

    static Error keychainError(platform::keychain::OSStatus status) {
      return Error(Kind::keychainError, status, std::nullopt);
    }
    static Error encodingError(platform::Error cause) {
      return Error(Kind::encodingError, 0, std::move(cause));
    }
    static Error decodingError(platform::Error cause) {
      return Error(Kind::decodingError, 0, std::move(cause));
    }

    Kind kind() const noexcept { return kind_; }
    // The platform's status of keychainError; 0 for the others.
    platform::keychain::OSStatus status() const noexcept { return status_; }
    // The coder's error of encodingError and decodingError.
    const std::optional<platform::Error>& cause() const noexcept { return cause_; }

    std::string description() const override;
    std::optional<std::string> domain() const override {
      return "VarnelAuth.KeychainStorage.Error";
    }
    std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }
    std::optional<platform::Error> underlyingError() const override { return cause_; }

   private:
    Error(Kind kind, platform::keychain::OSStatus status, std::optional<platform::Error> cause)
        : kind_(kind), status_(status), cause_(std::move(cause)) {}
    Kind kind_;
    platform::keychain::OSStatus status_;
    std::optional<platform::Error> cause_;
  };

  static constexpr std::string_view kSchemaName = "org.pexamo.VarnelAuth";
  static constexpr std::string_view kServiceName = "varnel-auth";
  static constexpr std::string_view kQueueLabel = "com.varnel.session-storage";
  static constexpr std::string_view kLockFileName = "varnel-auth.session-storage.lock";

  // `containerURL`: the library's storage directory (only the path of this
  // storage's lock file is made from it; that lock is never taken).
  // `keychain`: the item calls; null means the Secret Service in kSchemaName.
  KeychainStorage(const std::filesystem::path& containerURL, std::optional<std::string> accessGroup,
                  std::shared_ptr<KeychainItemCalls> keychain = nullptr);

  // "VarnelAuth.KeychainStorage".
  std::string description() const override;
  const std::string& serviceName() const noexcept { return serviceName_; }
  const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }
  const DistributedLock& distributedLock() const noexcept { return distributedLock_; }

  void getValue(const std::string& key, CodableType type, GetCompletion completion) override;
  void setValue(AnyCodable value, const std::string& key, StorageCompletion completion) override;
  void removeValue(const std::string& key, StorageCompletion completion) override;
  // Read, judged and written in one work item: nothing of this process comes
  // between (another process still may, between the keychain calls).
  void setValueIf(AnyCodable value, const std::string& key, CodableType type,
                  StoredValueTest shouldWrite, ConditionalCompletion completion) override;
  void removeValueIf(const std::string& key, CodableType type, StoredValueTest shouldRemove,
                     ConditionalCompletion completion) override;

 private:
  platform::keychain::Query baseQuery(const std::string& key) const;
  platform::Result<StoredValue> read(const std::string& key, const CodableType& type) const;
  platform::Result<void> write(const AnyCodable& value, const std::string& key) const;
  platform::Result<void> remove(const std::string& key) const;

  platform::dispatch::QueuePtr queue_;
  std::string serviceName_;
  std::optional<std::string> accessGroup_;
  DistributedLock distributedLock_;
  std::shared_ptr<KeychainItemCalls> keychain_;
};

}  // namespace varnel::auth
