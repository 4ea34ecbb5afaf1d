// Message digests (SHA-1, SHA-256, SHA-512) over OpenSSL. Pure functions,
// callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crypto {

inline constexpr std::size_t kSHA1DigestLength = 20;
inline constexpr std::size_t kSHA256DigestLength = 32;
inline constexpr std::size_t kSHA512DigestLength = 64;

using SHA1Digest = std::array<std::uint8_t, kSHA1DigestLength>;
using SHA256Digest = std::array<std::uint8_t, kSHA256DigestLength>;
using SHA512Digest = std::array<std::uint8_t, kSHA512DigestLength>;

SHA1Digest sha1(std::span<const std::uint8_t> data);
SHA256Digest sha256(std::span<const std::uint8_t> data);
SHA512Digest sha512(std::span<const std::uint8_t> data);

// The same over the bytes of a text.
SHA1Digest sha1(std::string_view text);
SHA256Digest sha256(std::string_view text);
SHA512Digest sha512(std::string_view text);

}  // namespace platform::crypto
