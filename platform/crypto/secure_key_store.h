// Device keys in place of the platform's Secure Enclave: P-256 key pairs made
// with OpenSSL, found by an application tag, whose private key is kept as an
// item of the Secret Service (through platform/keychain, class kSecClassKey in
// the schema "org.pexamo.SecureKey"). Unlike a hardware key, the private key
// is readable by whoever can read the user's unlocked keyring.
//
// The stored item: kSecAttrApplicationTag = the tag, kSecAttrKeyClass =
// private, kSecAttrKeyType = EC, kSecAttrApplicationLabel = SHA-1 of the
// public point, kSecAttrAccessible = the access control's protection, and as
// data the key's private external representation (point and scalar, 97
// bytes). Several keys may share a tag (they differ by application label);
// copyPrivateKey then gives the oldest.
//
// Stateless and thread-safe; every call goes to the Secret Service, with the
// keychain layer's status codes and time limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/sec_key.h"
#include "platform/keychain/keychain.h"

namespace platform::crypto {

using keychain::OSStatus;

// When and how a key may be used: the platform's access-control object.
struct AccessControl {
  std::string protection;  // a kSecAttrAccessible... value
  std::uint64_t flags = 0;
};

inline constexpr std::uint64_t kSecAccessControlUserPresence = 1u << 0;
inline constexpr std::uint64_t kSecAccessControlPrivateKeyUsage = 1u << 30;

// nullopt for an unknown protection, or for flags that ask for the user
// (presence, biometry, passcode), which nothing here can check.
std::optional<AccessControl> accessControlCreateWithFlags(std::string_view protection,
                                                          std::uint64_t flags);

struct KeyGenerationParameters {
  std::string applicationTag;
  int keySizeInBits = 256;  // P-256 only
  bool permanent = true;    // false: the key is not stored
  std::optional<AccessControl> accessControl;
  std::optional<std::string> accessGroup;
};

struct KeyPair {
  SecKeyPtr publicKey;
  SecKeyPtr privateKey;
};

class SecureKeyStore final {
 public:
  static constexpr std::string_view kSchemaName = "org.pexamo.SecureKey";

  SecureKeyStore();
  // Keys in another schema of ours (tests, tools).
  explicit SecureKeyStore(keychain::Keychain keychain);

  // Makes a pair and, when permanent, stores its private key. errSecParam for
  // a size other than 256 bits; otherwise the keychain's status.
  OSStatus generatePair(const KeyGenerationParameters& parameters, KeyPair& out) const;
  // The oldest private key stored under the tag (in the access group, when
  // given); errSecItemNotFound when there is none, errSecDecode when the
  // stored bytes are not a valid key.
  OSStatus copyPrivateKey(std::string_view applicationTag, SecKeyPtr& out,
                          const std::optional<std::string>& accessGroup = std::nullopt) const;
  // Deletes every key stored under the tag.
  OSStatus deleteKeys(std::string_view applicationTag,
                      const std::optional<std::string>& accessGroup = std::nullopt) const;

 private:
  keychain::Query keyQuery(std::string_view applicationTag,
                           const std::optional<std::string>& accessGroup) const;

  keychain::Keychain keychain_;
};

}  // namespace platform::crypto
