// SecKey: an elliptic-curve key on P-256 (the platform's
// kSecAttrKeyTypeECSECPrimeRandom with 256 bits), either a private key (which
// holds its public half) or a public key alone.
//
// Keys are immutable and held by std::shared_ptr<const SecKey>; any thread may
// use one. Key material lives in OpenSSL, which wipes it when the key goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::crypto {

class SecKey;
using SecKeyPtr = std::shared_ptr<const SecKey>;
using Bytes = std::vector<std::uint8_t>;

// The error domain of key failures; codes are the platform's status numbers.
inline constexpr std::string_view kSecKeyErrorDomain = "NSOSStatusErrorDomain";

class SecKey final {
 public:
  enum class KeyClass { publicKey, privateKey };

  // The uncompressed public point: 0x04, X, Y.
  static constexpr std::size_t kPublicKeyLength = 65;
  // The public point followed by the 32-byte private scalar.
  static constexpr std::size_t kPrivateKeyLength = 97;

  // A new random key pair; nullptr only when OpenSSL fails.
  static SecKeyPtr generateP256();
  // A key from its external representation (the lengths above). nullptr, and
  // an error when one is asked for, when the bytes do not make a valid key:
  // a point not on the curve, or a scalar that does not match its point.
  static SecKeyPtr fromExternalRepresentation(std::span<const std::uint8_t> bytes,
                                              KeyClass keyClass,
                                              std::optional<Error>* error = nullptr);

  KeyClass keyClass() const noexcept { return keyClass_; }
  // The public half (a private key gives a new public-only key).
  SecKeyPtr copyPublicKey() const;
  // kPublicKeyLength or kPrivateKeyLength bytes, as above.
  Bytes externalRepresentation() const;
  Bytes publicKeyBytes() const;
  // The SHA-1 of the public point: the platform's application label of a key.
  Bytes applicationLabel() const;

  // Private to the layer: the OpenSSL key.
  struct Handle;
  const Handle& handle() const noexcept { return *handle_; }

  SecKey(std::shared_ptr<const Handle> handle, KeyClass keyClass);

 private:
  std::shared_ptr<const Handle> handle_;
  KeyClass keyClass_;
};

// A key error in the platform's form: domain kSecKeyErrorDomain, the status
// as code, and a short description.
Error makeKeyError(std::int32_t status, std::string description);

}  // namespace platform::crypto
