// Generic-password and key items in the Secret Service, with the platform's
// item calls: add, copyMatching, update and deleteItems over query dictionaries
// (query.h) keyed by the Security constants' texts (constants.h).
//
// Each Keychain works inside one libsecret schema of ours (a name beginning
// "org.pexamo."): it finds only items whose "xdg:schema" attribute is that
// name, so items of other applications and other schemas are never read,
// changed or deleted. An item's class, service, account, access group,
// synchronizable flag and accessibility are Secret Service attributes (names in
// constants.h, namespace attribute), so `secret-tool` sees them too; values
// are stored as bytes and read back unchanged. An item stored by another tool
// under our schema is read when it carries "class"; missing attributes count
// as "" (texts), "false" (synchronizable) and "when-unlocked" (accessibility).
//
// Matching follows the platform: kSecClass is required; the text attributes
// named in a query must be equal; without kSecAttrSynchronizable only local
// items match (true: only synchronizable ones, kSecAttrSynchronizableAny:
// both); kSecMatchLimit is kSecMatchLimitOne unless it is kSecMatchLimitAll.
// Items are unique by class, service, account, access group and synchronizable
// (keys: class, key class, key type, tag, application label, access group and
// synchronizable); add reports errSecDuplicateItem for a second one. Within
// this process the check and the creation are one step; another process may
// still race us between them. A persistent reference is the item's D-Bus
// object path.
//
// No call ever asks to unlock: an item or collection that is locked gives
// errSecInteractionNotAllowed. When no Secret Service answers, a call fails
// with errSecNotAvailable once its time limit (Options::timeout, covering the
// whole call) has passed; it never hangs. Accessibility and synchronizable are
// kept and matched, but nothing on Linux enforces or synchronises them.
//
// Thread-safe: calls of all Keychain objects in the process run one at a time.
// A process forked while a call runs must exec before it uses this layer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/keychain/constants.h"
#include "platform/keychain/query.h"
#include "platform/keychain/status.h"

namespace platform::keychain {

class Keychain final {
 public:
  struct Options {
    // The longest one call may take, D-Bus round trips and waiting for other
    // callers included.
    std::chrono::milliseconds timeout{5000};
  };

  // Throws std::invalid_argument when `schemaName` is not one of ours.
  explicit Keychain(std::string schemaName);
  Keychain(std::string schemaName, Options options);
  Keychain(const Keychain&);
  Keychain& operator=(const Keychain&);
  Keychain(Keychain&&) noexcept;
  Keychain& operator=(Keychain&&) noexcept;
  ~Keychain();

  const std::string& schemaName() const noexcept;
  const Options& options() const noexcept;

  // Adds one item: kSecClass, kSecValueData (bytes) and the attributes to set.
  // kSecAttrAccessible defaults to kSecAttrAccessibleWhenUnlocked.
  OSStatus add(const Query& attributes) const;
  // Finds items; kSecReturnData, kSecReturnAttributes and
  // kSecReturnPersistentRef choose what comes back. errSecItemNotFound when
  // nothing matches.
  CopyMatchingResult copyMatching(const Query& query) const;
  // Changes every matching item: kSecValueData, the text attributes,
  // kSecAttrAccessible, kSecAttrLabel or kSecAttrSynchronizable.
  OSStatus update(const Query& query, const Query& attributesToUpdate) const;
  // Deletes every matching item; errSecItemNotFound when nothing matches.
  OSStatus deleteItems(const Query& query) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace platform::keychain
