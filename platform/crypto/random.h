// Secure random bytes from OpenSSL's CSPRNG. Callable from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace platform::crypto {

// Fills `bytes`; 0 on success, -1 when no secure randomness could be had (the
// buffer is then zeroed, never left half-random).
int randomCopyBytes(std::span<std::uint8_t> bytes) noexcept;

}  // namespace platform::crypto
