/*
 * Maps access options to the platform's accessibility texts through one table indexed by the
 * enum's numeric value.
 */
#include "keychain/keychain_client_access_options.h"

#include <array>

#include "platform/keychain/constants.h"

namespace keychain {
namespace {

namespace kc = platform::keychain;

// The order must follow the enum's cases. A case inserted in only one place would shift the later
// ones.
constexpr std::array<std::string_view, 5> kValues{
    kc::kSecAttrAccessibleWhenUnlocked,
    kc::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
    kc::kSecAttrAccessibleAfterFirstUnlock,
    kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
    kc::kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
};

}  // namespace

std::string_view value(KeychainClientAccessOptions option) noexcept {
  const auto index = static_cast<std::size_t>(option);
  // A number cast from outside the enum falls back to the default.
  return index < kValues.size() ? kValues[index] : kValues[0];
}

std::string_view defaultAccessibilityValue() noexcept {
  return kValues[0];
}

}  // namespace keychain
