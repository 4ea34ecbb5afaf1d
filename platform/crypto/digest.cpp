/*
 * Hashes a byte span or a text in one call. The public overloads differ just in the OpenSSL
 * algorithm and the array length they pass to the digest template, which does the work and turns a
 * library failure into an exception, so callers get a complete digest or none.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto/openssl_exit.h"

namespace platform::crypto {
namespace {

// N must be the length `md` produces, such as 32 for EVP_sha256, since EVP_Digest isn't told how
// large `out` is.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // One-shot digests fail only when OpenSSL itself is broken.
  if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 || length != N) {
    throw std::runtime_error("message digest failed");
  }
  return out;
}

}  // namespace

SHA1Digest sha1(std::span<const std::uint8_t> data) {
  return digest<kSHA1DigestLength>(EVP_sha1(), data.data(), data.size());
}
SHA256Digest sha256(std::span<const std::uint8_t> data) {
  return digest<kSHA256DigestLength>(EVP_sha256(), data.data(), data.size());
}
SHA512Digest sha512(std::span<const std::uint8_t> data) {
  return digest<kSHA512DigestLength>(EVP_sha512(), data.data(), data.size());
}
SHA1Digest sha1(std::string_view text) {
  return digest<kSHA1DigestLength>(EVP_sha1(), text.data(), text.size());
}
SHA256Digest sha256(std::string_view text) {
  return digest<kSHA256DigestLength>(EVP_sha256(), text.data(), text.size());
}
SHA512Digest sha512(std::string_view text) {
  return digest<kSHA512DigestLength>(EVP_sha512(), text.data(), text.size());
}

}  // namespace platform::crypto
