// ECIES encryption with P-256 keys: the platform's algorithm
// kSecKeyAlgorithmECIESEncryptionCofactorX963SHA512AESGCM, as it is defined:
//
//   1. a fresh ephemeral P-256 key pair;
//   2. the shared secret by cofactor Diffie-Hellman between the ephemeral
//      private key and the recipient's public key (P-256's cofactor is 1);
//   3. the AES key by the ANSI X9.63 KDF with SHA-512 over that secret, with
//      the 65-byte uncompressed ephemeral public key as shared information;
//      16 bytes (AES-128), since the key is not larger than 256 bits;
//   4. AES-GCM with a fixed IV of sixteen zero bytes (safe only because every
//      message has its own key), no additional data, and a 16-byte tag.
//
// Output: ephemeral public key (65 bytes), ciphertext (as long as the plain
// bytes), tag (16 bytes). Any thread; keys are immutable.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/sec_key.h"

namespace platform::crypto {

enum class SecKeyAlgorithm { eciesEncryptionCofactorX963SHA512AESGCM };

inline constexpr std::string_view kSecKeyAlgorithmECIESEncryptionCofactorX963SHA512AESGCM =
    "algid:encrypt:ECIES:ECDHC:KDFX963:SHA512:AESGCM";

// The fixed overhead of the output: ephemeral public key and tag.
inline constexpr std::size_t kECIESOverhead = SecKey::kPublicKeyLength + 16;

// Encrypts with a public key (a private key's public half is used). nullopt,
// with an error when one is asked for, when encryption fails.
std::optional<Bytes> createEncryptedData(const SecKey& key, SecKeyAlgorithm algorithm,
                                         std::span<const std::uint8_t> plaintext,
                                         std::optional<Error>* error = nullptr);

// Decrypts with a private key. nullopt, with an error when one is asked for,
// when the key is public, the input is malformed, or it does not authenticate
// under this key; no partly decrypted bytes are ever returned.
std::optional<Bytes> createDecryptedData(const SecKey& key, SecKeyAlgorithm algorithm,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::optional<Error>* error = nullptr);

}  // namespace platform::crypto
