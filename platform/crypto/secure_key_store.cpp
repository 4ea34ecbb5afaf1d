/*
 * Makes P-256 key pairs in process and keeps their private halves as keychain items found by an
 * application tag. Storing, finding and deleting all take their attributes from keyQuery, so an
 * item is looked up by the values it was stored under. A private key travels as its external
 * representation: generatePair writes those bytes as the item's data, copyPrivateKey turns them
 * back into a SecKey, and both wipe their own buffer afterwards.
 */
#include "platform/crypto/secure_key_store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "platform/crypto/openssl_exit.h"

namespace platform::crypto {

namespace kc = platform::keychain;

// Flags pass only when no bit but kSecAccessControlPrivateKeyUsage is set: 0 and 1u << 30 are
// accepted, while 1u << 0 (user presence) gives nullopt, alone or combined.
std::optional<AccessControl> accessControlCreateWithFlags(std::string_view protection,
                                                          std::uint64_t flags) {
  static constexpr std::array<std::string_view, 5> kProtections{
      kc::kSecAttrAccessibleWhenUnlocked,
      kc::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
      kc::kSecAttrAccessibleAfterFirstUnlock,
      kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
      kc::kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
  };
  if (std::find(kProtections.begin(), kProtections.end(), protection) == kProtections.end()) {
    return std::nullopt;
  }
  // Only the use of the private key can be granted; a check of the user
  // cannot be made here, and silently skipping it would be worse than failing.
  if ((flags & ~kSecAccessControlPrivateKeyUsage) != 0) return std::nullopt;
  return AccessControl{std::string(protection), flags};
}

SecureKeyStore::SecureKeyStore() : keychain_(std::string(kSchemaName)) {}

SecureKeyStore::SecureKeyStore(kc::Keychain keychain) : keychain_(std::move(keychain)) {}

// An attribute added here takes part in lookups and deletes as well as in stores. Without an
// access group the attribute is left out, not set to an empty text.
kc::Query SecureKeyStore::keyQuery(std::string_view applicationTag,
                                   const std::optional<std::string>& accessGroup) const {
  kc::Query query{
      {std::string(kc::kSecClass), std::string(kc::kSecClassKey)},
      {std::string(kc::kSecAttrKeyType), std::string(kc::kSecAttrKeyTypeECSECPrimeRandom)},
      {std::string(kc::kSecAttrKeyClass), std::string(kc::kSecAttrKeyClassPrivate)},
      {std::string(kc::kSecAttrApplicationTag), std::string(applicationTag)},
  };
  if (accessGroup) query[std::string(kc::kSecAttrAccessGroup)] = *accessGroup;
  return query;
}

OSStatus SecureKeyStore::generatePair(const KeyGenerationParameters& parameters,
                                      KeyPair& out) const {
  out = KeyPair{};
  if (parameters.keySizeInBits != 256) return kc::errSecParam;
  const SecKeyPtr privateKey = SecKey::generateP256();
  // A failure of either step ends in a null publicKey, so the one check below covers both.
  const SecKeyPtr publicKey = privateKey != nullptr ? privateKey->copyPublicKey() : nullptr;
  if (publicKey == nullptr) return kc::errSecInternalComponent;
  if (parameters.permanent) {
    kc::Query item = keyQuery(parameters.applicationTag, parameters.accessGroup);
    item[std::string(kc::kSecAttrApplicationLabel)] = privateKey->applicationLabel();
    item[std::string(kc::kSecAttrAccessible)] =
        parameters.accessControl ? parameters.accessControl->protection
                                 : std::string(kc::kSecAttrAccessibleWhenUnlocked);
    item[std::string(kc::kSecValueData)] = privateKey->externalRepresentation();
    const OSStatus status = keychain_.add(item);
    // The wipe comes before the status check, so it also happens when the add fails.
    auto& material = std::get<kc::Bytes>(item[std::string(kc::kSecValueData)]);
    OPENSSL_cleanse(material.data(), material.size());
    if (status != kc::errSecSuccess) return status;
  }
  // Filled in only after the store succeeded; on an error the caller is left with two null keys.
  out = KeyPair{publicKey, privateKey};
  return kc::errSecSuccess;
}

OSStatus SecureKeyStore::copyPrivateKey(std::string_view applicationTag, SecKeyPtr& out,
                                        const std::optional<std::string>& accessGroup) const {
  out = nullptr;
  kc::Query query = keyQuery(applicationTag, accessGroup);
  query[std::string(kc::kSecReturnData)] = true;
  query[std::string(kc::kSecMatchLimit)] = std::string(kc::kSecMatchLimitOne);
  kc::CopyMatchingResult found = keychain_.copyMatching(query);
  if (found.status != kc::errSecSuccess) return found.status;
  auto* material = std::get_if<kc::Bytes>(&found.result);
  if (material == nullptr) return kc::errSecDecode;
  // The key must be built before the wipe: material points into found, so its bytes are gone
  // afterwards.
  out = SecKey::fromExternalRepresentation(*material, SecKey::KeyClass::privateKey);
  OPENSSL_cleanse(material->data(), material->size());
  return out != nullptr ? kc::errSecSuccess : kc::errSecDecode;
}

OSStatus SecureKeyStore::deleteKeys(std::string_view applicationTag,
                                    const std::optional<std::string>& accessGroup) const {
  return keychain_.deleteItems(keyQuery(applicationTag, accessGroup));
}

}  // namespace platform::crypto
