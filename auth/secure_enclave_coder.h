// SecureEnclaveCoder: ECIES (cofactor ECDH on P-256, X9.63 KDF with SHA-512,
// AES-GCM) with a device key pair found again by an application tag. On this
// platform the private key is kept in the Secret Service by SecureKeyStore,
// not in hardware: it is readable by whoever can read the user's unlocked
// keyring.
//
// The tag is the client identifier, the separator and the storage key; one tag
// names one key pair, created on first use by either direction. Output is the
// algorithm's own layout (ephemeral public key, ciphertext, tag) with nothing
// added. Where no Secret Service answers, key creation fails and so does every
// call. Two concurrent first uses of one tag may both create a key; the file
// storage avoids that by calling from its serial queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/secure_coder.h"
#include "platform/crypto/secure_key_store.h"
#include "platform/foundation/error.h"

namespace varnel::auth {

class SecureEnclaveCoder final : public SecureCoder {
 public:
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind {
      keyPairGenerationFailed,
      decryptionError,
      encryptionError,
      failToSetupAccessControl,
      unexpectedError,
    };
    explicit Error(Kind kind) noexcept : kind_(kind) {}
    static Error keyPairGenerationFailed(platform::keychain::OSStatus status) {
      Error error(Kind::keyPairGenerationFailed);
      error.status_ = status;
      return error;
    }
    static Error decryptionError(platform::Error cause) {
      Error error(Kind::decryptionError);
      error.cause_ = std::move(cause);
      return error;
    }
    static Error encryptionError(platform::Error cause) {
      Error error(Kind::encryptionError);
      error.cause_ = std::move(cause);
      return error;
    }

    Kind kind() const noexcept { return kind_; }
    // keyPairGenerationFailed: the platform's status.
    std::optional<platform::keychain::OSStatus> status() const noexcept { return status_; }
    // decryptionError, encryptionError: the platform's error.
    const std::optional<platform::Error>& cause() const noexcept { return cause_; }

    std::string description() const override;
    std::optional<std::string> domain() const override {
      return "VarnelAuth.SecureEnclaveCoder.Error";
    }
    std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }
    std::optional<platform::Error> underlyingError() const override { return cause_; }

   private:
    Kind kind_;
    std::optional<platform::keychain::OSStatus> status_;
    std::optional<platform::Error> cause_;
  };

  // Keys in the default store of device keys; the tag separator is the
  // failsafe coder's default.
  SecureEnclaveCoder();
  SecureEnclaveCoder(std::shared_ptr<const platform::crypto::SecureKeyStore> keyStore,
                     char separator);

  Bytes encode(std::span<const std::uint8_t> plain, std::string_view key,
               const SecureCodingContext& context) const override;
  Bytes decode(std::span<const std::uint8_t> encoded, std::string_view key,
               const SecureCodingContext& context) const override;

  std::string applicationTag(std::string_view key, std::string_view clientID) const;
  // The pair stored under the tag, or a new one when the lookup finds none
  // (or fails: its status is not reported).
  platform::crypto::KeyPair keyPair(std::string_view key, std::string_view clientID) const;
  platform::crypto::KeyPair createKeyPair(std::string_view key, std::string_view clientID) const;

 private:
  std::shared_ptr<const platform::crypto::SecureKeyStore> keyStore_;
  char separator_;
};

}  // namespace varnel::auth
