// Status codes of the keychain layer: the platform's own numbers, so that code
// written against the platform's item calls keeps its comparisons.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecInternalComponent = -2070;
inline constexpr OSStatus errSecNotAvailable = -25291;  // no Secret Service reachable
inline constexpr OSStatus errSecReadOnly = -25292;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;  // the collection is locked
inline constexpr OSStatus errSecDecode = -26275;
inline constexpr OSStatus errSecMissingEntitlement = -34018;
inline constexpr OSStatus errSecInvalidEncoding = -67853;

// A short English text for a status, for logs and error descriptions.
std::string_view statusMessage(OSStatus status) noexcept;

}  // namespace platform::keychain
