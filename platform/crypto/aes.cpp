/*
 * Runs a whole buffer through AES-CBC in a single call. The span overload checks its arguments,
 * then the output size, and only after that sets up a cipher context, updates and finalises. The
 * vector overload sizes a buffer with the same neededSpace, calls the first and trims the result
 * to what was written.
 */
#include "platform/crypto/aes.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>

#include "platform/crypto/openssl_exit.h"
#include "platform/crypto/openssl_ptr.h"

namespace platform::crypto {
namespace {

const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  switch (keyLength) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Padding adds at least one byte, so encryption rounds up past a full block: 15 bytes need 16, and
// 16 need 32. Decryption asks for the full input length because the padding size isn't known yet.
std::size_t neededSpace(CCOperation operation, std::size_t inputLength) {
  return operation == CCOperation::encrypt
             ? (inputLength / kCCBlockSizeAES128 + 1) * kCCBlockSizeAES128
             : inputLength;
}

}  // namespace

CCCryptorStatus aesCbcPkcs7(CCOperation operation, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input,
                            std::span<std::uint8_t> output, std::size_t& moved) {
  moved = 0;
  const EVP_CIPHER* const cipher = cipherFor(key.size());
  // The size limit keeps input plus one padding block within int, the type OpenSSL takes and
  // reports lengths in.
  if (cipher == nullptr || (!iv.empty() && iv.size() != kCCBlockSizeAES128) ||
      (operation != CCOperation::encrypt && operation != CCOperation::decrypt) ||
      input.size() > INT_MAX - kCCBlockSizeAES128) {
    return kCCParamError;
  }
  if (operation == CCOperation::decrypt && input.size() % kCCBlockSizeAES128 != 0) {
    return kCCAlignmentError;
  }
  const std::size_t needed = neededSpace(operation, input.size());
  if (output.size() < needed) {
    moved = needed;
    return kCCBufferTooSmall;
  }
  static constexpr std::array<std::uint8_t, kCCBlockSizeAES128> kZeroIV{};
  const std::uint8_t* const ivBytes = iv.empty() ? kZeroIV.data() : iv.data();

  const detail::EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (context == nullptr) return kCCMemoryFailure;
  const int encrypting = operation == CCOperation::encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), ivBytes, encrypting) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 1) != 1) {
    return kCCParamError;
  }
  int updated = 0;
  // Empty input goes straight to the final step: encryption still gives one block of padding,
  // while decryption fails there for lack of a padded block.
  if (!input.empty() && EVP_CipherUpdate(context.get(), output.data(), &updated, input.data(),
                                         static_cast<int>(input.size())) != 1) {
    OPENSSL_cleanse(output.data(), needed);
    return encrypting != 0 ? kCCParamError : kCCDecodeError;
  }
  int finished = 0;
  if (EVP_CipherFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
    // Never hand out bytes whose padding did not check out.
    OPENSSL_cleanse(output.data(), needed);
    return encrypting != 0 ? kCCParamError : kCCDecodeError;
  }
  moved = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
  return kCCSuccess;
}

CryptResult aesCbcPkcs7(CCOperation operation, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input) {
  CryptResult result;
  if (input.size() > INT_MAX - kCCBlockSizeAES128) {
    result.status = kCCParamError;
    return result;
  }
  result.data.resize(neededSpace(operation, input.size()));
  std::size_t moved = 0;
  result.status = aesCbcPkcs7(operation, key, iv, input, result.data, moved);
  // Cuts off the room the padding took, so 32 decrypted bytes holding 20 of text shrink to 20; on
  // failure nothing is kept.
  result.data.resize(result.status == kCCSuccess ? moved : 0);
  return result;
}

}  // namespace platform::crypto
