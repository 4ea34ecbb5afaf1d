// Status codes of the symmetric cipher calls: the platform's own numbers.
#pragma once

#include <cstdint>

namespace platform::crypto {

using CCCryptorStatus = std::int32_t;

inline constexpr CCCryptorStatus kCCSuccess = 0;
inline constexpr CCCryptorStatus kCCParamError = -4300;      // bad key, IV or argument
inline constexpr CCCryptorStatus kCCBufferTooSmall = -4301;  // output space too small
inline constexpr CCCryptorStatus kCCMemoryFailure = -4302;
inline constexpr CCCryptorStatus kCCAlignmentError = -4303;  // input not whole blocks
inline constexpr CCCryptorStatus kCCDecodeError = -4304;     // padding did not check out
inline constexpr CCCryptorStatus kCCUnimplemented = -4305;

}  // namespace platform::crypto
