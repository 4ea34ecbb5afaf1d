// When a KeychainClient item may be read: the platform's accessibility values.
// Stored and matched as the item's "accessible" attribute; on Linux the
// keyring's lock is what actually guards items, whatever the option says.
#pragma once

#include <string_view>

namespace keychain {

enum class KeychainClientAccessOptions {
  accessibleWhenUnlocked,
  accessibleWhenUnlockedThisDeviceOnly,
  accessibleAfterFirstUnlock,
  accessibleAfterFirstUnlockThisDeviceOnly,
  accessibleWhenPasscodeSetThisDeviceOnly,
};

// The kSecAttrAccessible value of an option.
std::string_view value(KeychainClientAccessOptions option) noexcept;

// The value a write uses when it is given no option (the first case's value).
std::string_view defaultAccessibilityValue() noexcept;

}  // namespace keychain
