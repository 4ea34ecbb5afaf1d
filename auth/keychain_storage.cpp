/*
 * Maps key-value operations onto four keychain item calls, by default those of the Secret Service.
 * A public call queues one work item, which runs read, write or remove; these build the same base
 * query, make the item calls and turn the statuses into a Result. The conditional forms chain
 * read, the caller's test, and write or remove inside a single item, and the serial queue keeps
 * this object's other operations from running in between. Failed statuses and coder exceptions
 * both reach the completion as KeychainStorage::Error.
 */
#include "auth/keychain_storage.h"

#include "platform/coding/json_decoder.h"
#include "platform/coding/json_encoder.h"

namespace varnel::auth {
namespace {
namespace kc = platform::keychain;

// Adapter that owns a Keychain for one schema and forwards each call as it is. Statuses are not
// translated here, so the storage judges exactly what the keychain layer returns.
class SecretServiceCalls final : public KeychainItemCalls {
 public:
  explicit SecretServiceCalls(std::string schemaName) : keychain_(std::move(schemaName)) {}
  kc::CopyMatchingResult copyMatching(const kc::Query& query) const override {
    return keychain_.copyMatching(query);
  }
  kc::OSStatus update(const kc::Query& query, const kc::Query& attributes) const override {
    return keychain_.update(query, attributes);
  }
  kc::OSStatus add(const kc::Query& attributes) const override { return keychain_.add(attributes); }
  kc::OSStatus deleteItems(const kc::Query& query) const override {
    return keychain_.deleteItems(query);
  }

 private:
  kc::Keychain keychain_;
};

}  // namespace

// Returned as the interface type, which keeps the adapter class private to this source file.
std::shared_ptr<KeychainItemCalls> KeychainItemCalls::secretService(std::string schemaName) {
  return std::make_shared<SecretServiceCalls>(std::move(schemaName));
}

// A status of 5 gives "keychainError(5)"; the coder errors show their cause's text in the
// parentheses instead, or nothing if there is no cause.
std::string KeychainStorage::Error::description() const {
  switch (kind_) {
    case Kind::keychainError:
      return "keychainError(" + std::to_string(status_) + ")";
    case Kind::encodingError:
      return "encodingError(" + (cause_ ? cause_->description() : std::string()) + ")";
    case Kind::decodingError:
      return "decodingError(" + (cause_ ? cause_->description() : std::string()) + ")";
  }
  // Reached only if kind_ holds a value outside the enum. Having no default case lets compilers
  // warn when a new kind is not handled above.
  return "unknown";
}

KeychainStorage::KeychainStorage(const std::filesystem::path& containerURL,
                                 std::optional<std::string> accessGroup,
                                 std::shared_ptr<KeychainItemCalls> keychain)
    : queue_(platform::dispatch::Queue::makeSerial(std::string(kQueueLabel))),
      serviceName_(kServiceName),
      accessGroup_(std::move(accessGroup)),
      distributedLock_(containerURL / kLockFileName),
      keychain_(keychain ? std::move(keychain)
                         : KeychainItemCalls::secretService(std::string(kSchemaName))) {}

std::string KeychainStorage::description() const {
  return "VarnelAuth.KeychainStorage";
}

// These attributes are an item's identity, shared by read, write and remove. Changing one of them
// would leave items that are already stored impossible to find.
kc::Query KeychainStorage::baseQuery(const std::string& key) const {
  kc::Query query{
      {std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)},
      {std::string(kc::kSecAttrService), serviceName_},
      {std::string(kc::kSecAttrAccount), key},
  };
  // Without a group the attribute is left out, not set to an empty string, so the query says
  // nothing about groups.
  if (accessGroup_) query[std::string(kc::kSecAttrAccessGroup)] = *accessGroup_;
  return query;
}

platform::Result<StoredValue> KeychainStorage::read(const std::string& key,
                                                    const CodableType& type) const {
  kc::Query query = baseQuery(key);
  // Asks for a single item and for its data, so the result is expected to be the bytes themselves.
  query[std::string(kc::kSecMatchLimit)] = std::string(kc::kSecMatchLimitOne);
  query[std::string(kc::kSecReturnData)] = true;
  const kc::CopyMatchingResult found = keychain_->copyMatching(query);
  // Tested before the general status check, because a key that was never stored is an empty value
  // and not an error.
  if (found.status == kc::errSecItemNotFound) return platform::success(StoredValue());
  if (found.status != kc::errSecSuccess) {
    return platform::failure(Error::keychainError(found.status));
  }
  // A successful status with a result of another type is reported as errSecDecode rather than
  // taken for an empty value.
  const auto* bytes = std::get_if<kc::Bytes>(&found.result);
  if (bytes == nullptr) return platform::failure(Error::keychainError(kc::errSecDecode));
  try {
    const platform::coding::JSONDecoder decoder;
    // The view borrows the bytes inside found, which lives until the function returns, so it stays
    // valid throughout parsing and decoding.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto position = decoder.makeDecoder(platform::coding::JSONDecoder::parse(text));
    return platform::success(StoredValue(type.decode(*position)));
  } catch (...) {
    return platform::failure(Error::decodingError(platform::Error::fromCurrentException()));
  }
}

// Updates first and adds only when there was nothing to update. The first save of key "k" makes
// two calls: update returns errSecItemNotFound, then add gets the base query plus the data. Later
// saves need only the update.
platform::Result<void> KeychainStorage::write(const AnyCodable& value,
                                              const std::string& key) const {
  kc::Bytes data;
  try {
    data = platform::coding::JSONEncoder().encode(value);
  } catch (...) {
    return platform::failure(Error::encodingError(platform::Error::fromCurrentException()));
  }
  const kc::Query query = baseQuery(key);
  // The braces copy data into the attributes. The bytes must survive this call because add may
  // still need them; only there are they moved.
  kc::OSStatus status = keychain_->update(query, {{std::string(kc::kSecValueData), data}});
  if (status == kc::errSecItemNotFound) {
    kc::Query attributes = query;
    attributes[std::string(kc::kSecValueData)] = std::move(data);
    status = keychain_->add(attributes);
  }
  // Judges the last call made: update's status, or add's when update found no item.
  if (status != kc::errSecSuccess) return platform::failure(Error::keychainError(status));
  return platform::success();
}

// An item that is not there counts as removed, so removing twice succeeds both times.
platform::Result<void> KeychainStorage::remove(const std::string& key) const {
  const kc::OSStatus status = keychain_->deleteItems(baseQuery(key));
  if (status != kc::errSecSuccess && status != kc::errSecItemNotFound) {
    return platform::failure(Error::keychainError(status));
  }
  return platform::success();
}

void KeychainStorage::getValue(const std::string& key, CodableType type, GetCompletion completion) {
  // Capturing self keeps the storage and its keychain alive until the item has run;
  // shared_from_this requires the object to be held by a shared_ptr.
  queue_->async([self = std::static_pointer_cast<KeychainStorage>(shared_from_this()), key,
                 type = std::move(type),
                 completion = std::move(completion)] { completion(self->read(key, type)); });
}

void KeychainStorage::setValue(AnyCodable value, const std::string& key,
                               StorageCompletion completion) {
  queue_->async([self = std::static_pointer_cast<KeychainStorage>(shared_from_this()), key,
                 value = std::move(value),
                 completion = std::move(completion)] { completion(self->write(value, key)); });
}

void KeychainStorage::removeValue(const std::string& key, StorageCompletion completion) {
  queue_->async([self = std::static_pointer_cast<KeychainStorage>(shared_from_this()), key,
                 completion = std::move(completion)] { completion(self->remove(key)); });
}

void KeychainStorage::setValueIf(AnyCodable value, const std::string& key, CodableType type,
                                 StoredValueTest shouldWrite, ConditionalCompletion completion) {
  queue_->async([self = std::static_pointer_cast<KeychainStorage>(shared_from_this()), key,
                 value = std::move(value), type = std::move(type),
                 shouldWrite = std::move(shouldWrite), completion = std::move(completion)] {
    // The test gets the read's Result as it is, including a failure, so it decides whether an
    // unreadable item may be overwritten. The value is encoded only after it agrees: a refused
    // value that could not be encoded gives false, not an encodingError.
    if (!shouldWrite(self->read(key, type))) {
      completion(false);
      return;
    }
    const platform::Result<void> written = self->write(value, key);
    if (const platform::Error* error = written.failure()) {
      completion(platform::failure(*error));
    } else {
      completion(true);
    }
  });
}

void KeychainStorage::removeValueIf(const std::string& key, CodableType type,
                                    StoredValueTest shouldRemove,
                                    ConditionalCompletion completion) {
  queue_->async([self = std::static_pointer_cast<KeychainStorage>(shared_from_this()), key,
                 type = std::move(type), shouldRemove = std::move(shouldRemove),
                 completion = std::move(completion)] {
    const platform::Result<StoredValue> current = self->read(key, type);
    // The empty check comes first, so the test is not asked when nothing is stored. A failed read
    // passes that check and goes to the test, which can have an undecodable item removed.
    if ((current.isSuccess() && !current.success()->has_value()) || !shouldRemove(current)) {
      completion(false);
      return;
    }
    // If another process deleted the item after the read, remove still succeeds and the completion
    // gets true.
    const platform::Result<void> removed = self->remove(key);
    if (const platform::Error* error = removed.failure()) {
      completion(platform::failure(*error));
    } else {
      completion(true);
    }
  });
}

}  // namespace varnel::auth
