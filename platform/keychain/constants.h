// The texts of the Security dictionary keys and values that the keychain layer
// understands. Queries are maps keyed by these texts (see query.h), so a query
// that callers record and inspect reads as the platform's own would.
#pragma once

#include <string_view>

namespace platform::keychain {

// Keys.
inline constexpr std::string_view kSecClass = "kSecClass";
inline constexpr std::string_view kSecAttrAccount = "kSecAttrAccount";
inline constexpr std::string_view kSecAttrService = "kSecAttrService";
inline constexpr std::string_view kSecAttrAccessGroup = "kSecAttrAccessGroup";
inline constexpr std::string_view kSecAttrSynchronizable = "kSecAttrSynchronizable";
inline constexpr std::string_view kSecAttrAccessible = "kSecAttrAccessible";
inline constexpr std::string_view kSecAttrLabel = "kSecAttrLabel";
inline constexpr std::string_view kSecAttrApplicationTag = "kSecAttrApplicationTag";
inline constexpr std::string_view kSecAttrApplicationLabel = "kSecAttrApplicationLabel";
inline constexpr std::string_view kSecAttrKeyType = "kSecAttrKeyType";
inline constexpr std::string_view kSecAttrKeyClass = "kSecAttrKeyClass";
inline constexpr std::string_view kSecAttrCreationDate = "kSecAttrCreationDate";
inline constexpr std::string_view kSecAttrModificationDate = "kSecAttrModificationDate";
inline constexpr std::string_view kSecValueData = "kSecValueData";
inline constexpr std::string_view kSecValuePersistentRef = "kSecValuePersistentRef";
inline constexpr std::string_view kSecMatchLimit = "kSecMatchLimit";
inline constexpr std::string_view kSecReturnData = "kSecReturnData";
inline constexpr std::string_view kSecReturnAttributes = "kSecReturnAttributes";
inline constexpr std::string_view kSecReturnPersistentRef = "kSecReturnPersistentRef";

// Values.
inline constexpr std::string_view kSecClassGenericPassword = "kSecClassGenericPassword";
inline constexpr std::string_view kSecClassKey = "kSecClassKey";
inline constexpr std::string_view kSecAttrSynchronizableAny = "kSecAttrSynchronizableAny";
inline constexpr std::string_view kSecMatchLimitOne = "kSecMatchLimitOne";
inline constexpr std::string_view kSecMatchLimitAll = "kSecMatchLimitAll";
inline constexpr std::string_view kSecAttrAccessibleWhenUnlocked = "kSecAttrAccessibleWhenUnlocked";
inline constexpr std::string_view kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    "kSecAttrAccessibleWhenUnlockedThisDeviceOnly";
inline constexpr std::string_view kSecAttrAccessibleAfterFirstUnlock =
    "kSecAttrAccessibleAfterFirstUnlock";
inline constexpr std::string_view kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline constexpr std::string_view kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly =
    "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly";
inline constexpr std::string_view kSecAttrKeyTypeECSECPrimeRandom =
    "kSecAttrKeyTypeECSECPrimeRandom";
inline constexpr std::string_view kSecAttrKeyClassPrivate = "kSecAttrKeyClassPrivate";
inline constexpr std::string_view kSecAttrKeyClassPublic = "kSecAttrKeyClassPublic";

// Names of the Secret Service attributes that items of our schemas carry.
// Every text value is stored as is; the enumerated ones as listed.
namespace attribute {
inline constexpr std::string_view schema = "xdg:schema";              // the Keychain's schema name
inline constexpr std::string_view itemClass = "class";                // "generic-password" or "key"
inline constexpr std::string_view service = "service";                // text, "" when none
inline constexpr std::string_view account = "account";                // text, "" when none
inline constexpr std::string_view accessGroup = "access-group";       // text, "" when none
inline constexpr std::string_view synchronizable = "synchronizable";  // "true" or "false"
// "when-unlocked", "when-unlocked-this-device-only", "after-first-unlock",
// "after-first-unlock-this-device-only", "when-passcode-set-this-device-only"
inline constexpr std::string_view accessible = "accessible";
inline constexpr std::string_view applicationTag = "application-tag";      // keys: text
inline constexpr std::string_view applicationLabel = "application-label";  // keys: lower-case hex
inline constexpr std::string_view keyType = "key-type";    // keys: "ec-secp-prime-random"
inline constexpr std::string_view keyClass = "key-class";  // keys: "private" or "public"

inline constexpr std::string_view genericPasswordClass = "generic-password";
inline constexpr std::string_view keyItemClass = "key";
}  // namespace attribute

}  // namespace platform::keychain
