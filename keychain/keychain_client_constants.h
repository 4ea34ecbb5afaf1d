// The texts of the Security dictionary keys and values that KeychainClient's
// queries use, as callers see them in lastQueryParameters().
#pragma once

#include <string_view>

#include "platform/keychain/constants.h"

namespace keychain::KeychainClientConstants {

// Spelled with a k because class is a reserved word.
inline constexpr std::string_view klass = platform::keychain::kSecClass;
inline constexpr std::string_view attrAccount = platform::keychain::kSecAttrAccount;
// Present in write queries only, where it holds the stored bytes.
inline constexpr std::string_view valueData = platform::keychain::kSecValueData;
// Key whose value comes from value(option) or the default.
inline constexpr std::string_view accessible = platform::keychain::kSecAttrAccessible;
inline constexpr std::string_view matchLimit = platform::keychain::kSecMatchLimit;
// Takes the place of returnData when getData() is asked for a reference. allKeys() sets both.
inline constexpr std::string_view returnReference = platform::keychain::kSecReturnPersistentRef;
inline constexpr std::string_view returnData = platform::keychain::kSecReturnData;
inline constexpr std::string_view returnAttributes = platform::keychain::kSecReturnAttributes;
// A value for matchLimit, not a key.
inline constexpr std::string_view secMatchLimitAll = platform::keychain::kSecMatchLimitAll;
inline constexpr std::string_view accessGroup = platform::keychain::kSecAttrAccessGroup;
// Holds true in a write, but the "any" text in lookups and deletes.
inline constexpr std::string_view attrSynchronizable = platform::keychain::kSecAttrSynchronizable;

}  // namespace keychain::KeychainClientConstants
