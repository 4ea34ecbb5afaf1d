/*
 * Turns each call into a query dictionary for the platform keychain and its answer into a plain
 * value. Operations start from genericPasswordQuery(), add the account where one item is meant,
 * then pass through the access group and synchronizable steps. Apart from allKeys(), they record
 * the query before the keychain call and the status after it. lock_ is held across such an
 * operation, while fieldsMutex_ is held only inside the small accessors, so the order is lock_
 * first and fieldsMutex_ second.
 */
#include "keychain/keychain_client.h"

#include <variant>

namespace keychain {
namespace {

namespace kc = platform::keychain;

// std::string has no implicit conversion from a string view, so constants used as keys or text
// values are copied through here.
std::string text(std::string_view constant) {
  return std::string(constant);
}

QueryDictionary genericPasswordQuery() {
  return {{text(kc::kSecClass), text(kc::kSecClassGenericPassword)}};
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF);
// NUL is a character like any other.
bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // These bounds apply to the second byte only. Some lead bytes narrow them below.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would be a
      // surrogate: ED A0 80 fails because A0 is above 9F.
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the text before the loop reads past it. i is below
    // size(), so the subtraction cannot wrap.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

KeychainClient::KeychainClient() : KeychainClient(std::string()) {}

KeychainClient::KeychainClient(std::string keyPrefix)
    : KeychainClient(std::move(keyPrefix), kc::Keychain(std::string(kSchemaName))) {}

KeychainClient::KeychainClient(std::string keyPrefix, kc::Keychain keychain)
    : keychain_(std::move(keychain)), keyPrefix_(std::move(keyPrefix)) {}

KeychainClient::~KeychainClient() = default;

// Returns a copy, so the caller holds nothing that a later operation on another thread could
// change.
std::optional<QueryDictionary> KeychainClient::lastQueryParameters() const {
  const std::lock_guard guard(fieldsMutex_);
  return lastQueryParameters_;
}

void KeychainClient::setLastQueryParameters(std::optional<QueryDictionary> query) {
  const std::lock_guard guard(fieldsMutex_);
  lastQueryParameters_ = std::move(query);
}

OSStatus KeychainClient::lastResultCode() const {
  const std::lock_guard guard(fieldsMutex_);
  return lastResultCode_;
}

void KeychainClient::setLastResultCode(OSStatus status) {
  const std::lock_guard guard(fieldsMutex_);
  lastResultCode_ = status;
}

std::string KeychainClient::keyPrefix() const {
  const std::lock_guard guard(fieldsMutex_);
  return keyPrefix_;
}

void KeychainClient::setKeyPrefix(std::string prefix) {
  const std::lock_guard guard(fieldsMutex_);
  keyPrefix_ = std::move(prefix);
}

std::optional<std::string> KeychainClient::accessGroup() const {
  const std::lock_guard guard(fieldsMutex_);
  return accessGroup_;
}

void KeychainClient::setAccessGroup(std::optional<std::string> group) {
  const std::lock_guard guard(fieldsMutex_);
  accessGroup_ = std::move(group);
}

bool KeychainClient::synchronizable() const {
  const std::lock_guard guard(fieldsMutex_);
  return synchronizable_;
}

void KeychainClient::setSynchronizable(bool synchronizable) {
  const std::lock_guard guard(fieldsMutex_);
  synchronizable_ = synchronizable;
}

// Prefix "app_" and key "token" give "app_token". After a prefix change, items written under the
// old prefix are no longer found by key, but allKeys() and clear() still reach them.
std::string KeychainClient::account(const std::string& key) const {
  return keyPrefix() + key;
}

void KeychainClient::record(const QueryDictionary& query) {
  setLastQueryParameters(query);
}

// Goes through the virtual setter, as the query overload does, so a subclass override sees each
// recorded status. Such an override runs with lock_ held and must not take it.
void KeychainClient::record(OSStatus status) {
  setLastResultCode(status);
}

bool KeychainClient::set(const std::string& value, const std::string& key,
                         std::optional<KeychainClientAccessOptions> access) {
  if (!isUtf8(value)) return false;
  // lock_ is not held yet: the data form takes it, and the mutex is not recursive.
  return set(Bytes(value.begin(), value.end()), key, access);
}

bool KeychainClient::set(const Bytes& value, const std::string& key,
                         std::optional<KeychainClientAccessOptions> access) {
  const std::lock_guard hold(lock_);
  // The old item goes first so that the add does not meet an existing one. The result is ignored
  // because a first write has nothing to delete, and the status recorded here is replaced by that
  // of the add.
  deleteWithoutLock(key);
  const std::string_view accessible =
      access ? keychain::value(*access) : defaultAccessibilityValue();
  QueryDictionary query = genericPasswordQuery();
  query[text(kc::kSecAttrAccount)] = account(key);
  query[text(kc::kSecValueData)] = value;
  query[text(kc::kSecAttrAccessible)] = text(accessible);
  query = addAccessGroupIfSet(std::move(query));
  query = addSynchronizableIfRequired(std::move(query), true);
  // The recorded query includes the value's bytes, which stay readable through
  // lastQueryParameters() until another query replaces them.
  record(query);
  const OSStatus status = keychain_.add(query);
  record(status);
  return status == kc::noErr;
}

bool KeychainClient::set(bool value, const std::string& key,
                         std::optional<KeychainClientAccessOptions> access) {
  // The braces make a vector of one byte. Parentheses would take the number as a length.
  return set(Bytes{static_cast<std::uint8_t>(value ? 1 : 0)}, key, access);
}

std::optional<std::string> KeychainClient::getString(const std::string& key) {
  const std::optional<Bytes> bytes = getData(key, false);
  if (!bytes) return std::nullopt;
  std::string result(bytes->begin(), bytes->end());
  if (!isUtf8(result)) {
    // getData() has just recorded success, so this overwrites it to tell undecodable bytes from a
    // clean read. lock_ is already released here.
    setLastResultCode(kc::errSecInvalidEncoding);
    return std::nullopt;
  }
  return result;
}

std::optional<Bytes> KeychainClient::getData(const std::string& key, bool asReference) {
  const std::lock_guard hold(lock_);
  QueryDictionary query = genericPasswordQuery();
  query[text(kc::kSecAttrAccount)] = account(key);
  // One match is asked for, so the result is expected as plain bytes rather than the list that
  // allKeys() reads.
  query[text(kc::kSecMatchLimit)] = text(kc::kSecMatchLimitOne);
  if (asReference) {
    query[text(kc::kSecReturnPersistentRef)] = true;
  } else {
    query[text(kc::kSecReturnData)] = true;
  }
  query = addAccessGroupIfSet(std::move(query));
  query = addSynchronizableIfRequired(std::move(query), false);
  record(query);
  kc::CopyMatchingResult found = keychain_.copyMatching(query);
  record(found.status);
  if (found.status != kc::noErr) return std::nullopt;
  // A successful status with a result of another kind falls through to nullopt, so callers need to
  // check the value as well as the code.
  if (auto* bytes = std::get_if<Bytes>(&found.result)) return std::move(*bytes);
  return std::nullopt;
}

std::optional<bool> KeychainClient::getBool(const std::string& key) {
  const std::optional<Bytes> bytes = getData(key, false);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Only the byte 1 is true. The text "1" is stored as 0x31 and reads back as false.
  return bytes->front() == 1;
}

bool KeychainClient::deleteItem(const std::string& key) {
  const std::lock_guard hold(lock_);
  return deleteWithoutLock(key);
}

// A failed lookup and an empty keychain both give an empty list. Nothing is recorded, so
// lastResultCode() still describes an earlier operation.
std::vector<std::string> KeychainClient::allKeys() {
  QueryDictionary query = genericPasswordQuery();
  query[text(kc::kSecReturnData)] = true;
  query[text(kc::kSecReturnAttributes)] = true;
  query[text(kc::kSecReturnPersistentRef)] = true;
  query[text(kc::kSecMatchLimit)] = text(kc::kSecMatchLimitAll);
  query = addAccessGroupIfSet(std::move(query));
  query = addSynchronizableIfRequired(std::move(query), false);
  const kc::CopyMatchingResult found = keychain_.copyMatching(query);
  std::vector<std::string> names;
  if (found.status != kc::noErr) return names;
  const auto* items = std::get_if<std::vector<kc::Attributes>>(&found.result);
  if (items == nullptr) return names;
  for (const kc::Attributes& item : *items) {
    // Items without a text account are skipped, so there may be fewer names than items.
    if (const std::string* name = kc::stringValue(item, kc::kSecAttrAccount)) {
      names.push_back(*name);
    }
  }
  return names;
}

// Shared by deleteItem() and the data form of set(), which both hold lock_ already. Taking it here
// would deadlock them.
bool KeychainClient::deleteWithoutLock(const std::string& key) {
  QueryDictionary query = genericPasswordQuery();
  query[text(kc::kSecAttrAccount)] = account(key);
  query = addAccessGroupIfSet(std::move(query));
  query = addSynchronizableIfRequired(std::move(query), false);
  record(query);
  const OSStatus status = keychain_.deleteItems(query);
  record(status);
  return status == kc::noErr;
}

bool KeychainClient::clear() {
  const std::lock_guard hold(lock_);
  // The query names no account, but the keychain layer only ever reaches the
  // items of this client's schema: the user's other secrets are never touched.
  QueryDictionary query = genericPasswordQuery();
  query = addAccessGroupIfSet(std::move(query));
  query = addSynchronizableIfRequired(std::move(query), false);
  record(query);
  const OSStatus status = keychain_.deleteItems(query);
  record(status);
  return status == kc::noErr;
}

QueryDictionary KeychainClient::addAccessGroupIfSet(QueryDictionary query) {
  // Only an absent group is skipped. A group set to an empty string still goes into the query.
  if (std::optional<std::string> group = accessGroup()) {
    query[text(kc::kSecAttrAccessGroup)] = std::move(*group);
  }
  return query;
}

QueryDictionary KeychainClient::addSynchronizableIfRequired(QueryDictionary query,
                                                            bool addingItems) {
  // When the flag is off the attribute is left out altogether rather than set to false.
  if (!synchronizable()) return query;
  if (addingItems) {
    query[text(kc::kSecAttrSynchronizable)] = true;
  } else {
    // Lookups and deletes match synchronizable and other items alike, while an add has to state
    // one concrete value.
    query[text(kc::kSecAttrSynchronizable)] = text(kc::kSecAttrSynchronizableAny);
  }
  return query;
}

}  // namespace keychain
