// KeychainClient: texts, bytes and booleans kept under text keys as
// generic-password items of the Secret Service (through platform/keychain, in
// the schema "org.pexamo.KeychainClient"; an item's account is keyPrefix
// followed by the key, with no service).
//
// Every operation is synchronous on the caller's thread and never throws:
// failure is a false or absent result, with the status in lastResultCode()
// (the platform's numbers: -25300 not found, -67853 invalid encoding, -25291
// no Secret Service, ...) and the query in lastQueryParameters(), keyed and
// valued by the Security constants' texts.
//
// Thread-safe. lock() serialises the data forms of write, read and delete, and
// clear(); it is not recursive, and a caller holding it deletes with
// deleteWithoutLock(). allKeys() takes no lock. The recorded fields are read
// and written under an internal mutex of their own, so reading them is always
// safe, though meaningful only when no other thread used the instance since.
//
// The convenience forms call the data forms virtually: a subclass that
// overrides set(const Bytes&, ...) or getData() changes them too (bring the
// other overloads back with `using KeychainClient::set;`).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/keychain_client_access_options.h"
#include "keychain/keychain_client_constants.h"
#include "platform/keychain/keychain.h"

namespace keychain {

using Bytes = std::vector<std::uint8_t>;
using OSStatus = platform::keychain::OSStatus;
using QueryDictionary = platform::keychain::Query;

class KeychainClient {
 public:
  static constexpr std::string_view kSchemaName = "org.pexamo.KeychainClient";

  KeychainClient();
  explicit KeychainClient(std::string keyPrefix);
  // A client over another schema of ours (tests, tools).
  KeychainClient(std::string keyPrefix, platform::keychain::Keychain keychain);
  KeychainClient(const KeychainClient&) = delete;
  KeychainClient& operator=(const KeychainClient&) = delete;
  virtual ~KeychainClient();

  virtual std::optional<QueryDictionary> lastQueryParameters() const;
  virtual void setLastQueryParameters(std::optional<QueryDictionary> query);
  virtual OSStatus lastResultCode() const;
  virtual void setLastResultCode(OSStatus status);
  virtual std::string keyPrefix() const;
  virtual void setKeyPrefix(std::string prefix);
  virtual std::optional<std::string> accessGroup() const;
  virtual void setAccessGroup(std::optional<std::string> group);
  virtual bool synchronizable() const;
  virtual void setSynchronizable(bool synchronizable);

  // Stores the text's UTF-8 bytes. A text that is not valid UTF-8 is refused
  // (false) without touching the keychain or the recorded fields.
  virtual bool set(const std::string& value, const std::string& key,
                   std::optional<KeychainClientAccessOptions> access = std::nullopt);
  // Replaces any item for the key. A failed write has still deleted the old
  // item: after false the key has no value.
  virtual bool set(const Bytes& value, const std::string& key,
                   std::optional<KeychainClientAccessOptions> access = std::nullopt);
  // Stores one byte, 1 or 0.
  virtual bool set(bool value, const std::string& key,
                   std::optional<KeychainClientAccessOptions> access = std::nullopt);
  // A text literal is a text, not a bool.
  bool set(const char* value, const std::string& key,
           std::optional<KeychainClientAccessOptions> access = std::nullopt) {
    return set(std::string(value), key, access);
  }

  // nullopt when there is no item, or (with lastResultCode -67853) when its
  // bytes are not UTF-8.
  virtual std::optional<std::string> getString(const std::string& key);
  // The item's bytes, or its persistent reference when asReference is true.
  virtual std::optional<Bytes> getData(const std::string& key, bool asReference = false);
  // nullopt without bytes or with zero bytes; otherwise whether the first byte
  // is 1.
  virtual std::optional<bool> getBool(const std::string& key);
  // True only when an item was deleted.
  virtual bool deleteItem(const std::string& key);
  // The account names of every item of this client's schema (in its access
  // group, when set), prefixes included, oldest first.
  virtual std::vector<std::string> allKeys();
  virtual bool deleteWithoutLock(const std::string& key);
  // Deletes every item of this client's schema, whatever its prefix (within
  // the access group, when set). Never anything outside the schema.
  virtual bool clear();
  virtual QueryDictionary addAccessGroupIfSet(QueryDictionary query);
  virtual QueryDictionary addSynchronizableIfRequired(QueryDictionary query, bool addingItems);

  // Held around every operation that touches the keychain, allKeys excepted.
  std::mutex& lock() noexcept { return lock_; }

 private:
  std::string account(const std::string& key) const;
  void record(const QueryDictionary& query);
  void record(OSStatus status);

  const platform::keychain::Keychain keychain_;
  std::mutex lock_;
  mutable std::mutex fieldsMutex_;
  std::optional<QueryDictionary> lastQueryParameters_;
  OSStatus lastResultCode_ = platform::keychain::noErr;
  std::string keyPrefix_;
  std::optional<std::string> accessGroup_;
  bool synchronizable_ = false;
};

}  // namespace keychain
