// AES in CBC mode with PKCS#7 padding, as the platform's one-shot cipher call
// does it with kCCOptionPKCS7Padding alone. Pure functions, any thread.
//
// The key is 16, 24 or 32 bytes (AES-128/192/256); the IV is 16 bytes, or
// empty for sixteen zero bytes (as the platform treats a missing IV).
// Ciphertext is whole blocks: 1 to 16 bytes longer than the plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/status.h"

namespace platform::crypto {

enum class CCOperation : std::uint32_t { encrypt = 0, decrypt = 1 };  // kCCEncrypt, kCCDecrypt

inline constexpr std::size_t kCCBlockSizeAES128 = 16;

// Writes into `output` and sets `moved` to the bytes written. kCCBufferTooSmall
// sets `moved` to the space needed and writes nothing; kCCAlignmentError when
// decrypting input that is not whole blocks; kCCDecodeError when the padding
// of decrypted bytes is wrong; kCCParamError for a bad key or IV length.
CCCryptorStatus aesCbcPkcs7(CCOperation operation, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input,
                            std::span<std::uint8_t> output, std::size_t& moved);

struct CryptResult {
  CCCryptorStatus status = kCCSuccess;
  std::vector<std::uint8_t> data;  // empty unless status is kCCSuccess
};

// The same with an output buffer of the right size.
CryptResult aesCbcPkcs7(CCOperation operation, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input);

}  // namespace platform::crypto
