// FailsafeSecureCoder: AES-256-CBC with PKCS#7 padding and a zero IV under a
// key derived from the machine, the client identifier and the storage key. It
// works where no device key can be kept (no Secret Service), and its files
// cannot be read on another machine; it does not protect them from someone
// who can run code as the user on this machine.
//
// The key is derived on every call and exists only in memory:
//   SHA-256 of the Base64 text of the UTF-8 bytes of
//   clientID + separator + platform UUID + separator + storage key,
//   each byte first XORed with one constant when its lowest bit is 0 and with
//   another when it is 1.
// The separator and the two constants are settings, so a deployment may set
// its own; the defaults are fixed because stored files depend on them.
// Output is the ciphertext alone: no IV, salt, length or tag, so equal input
// under one key gives equal output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/secure_coder.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/status.h"
#include "platform/foundation/error.h"

namespace varnel::auth {

class FailsafeSecureCoder final : public SecureCoder {
 public:
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { decryptionError, encryptionError };
    Error(Kind kind, platform::crypto::CCCryptorStatus status) noexcept
        : kind_(kind), status_(status) {}
    Kind kind() const noexcept { return kind_; }
    platform::crypto::CCCryptorStatus status() const noexcept { return status_; }

    std::string description() const override;
    std::optional<std::string> domain() const override {
      return "VarnelAuth.FailsafeSecureCoder.Error";
    }
    std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }
    friend bool operator==(const Error& a, const Error& b) noexcept {
      return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

   private:
    Kind kind_;
    platform::crypto::CCCryptorStatus status_;
  };

  struct Settings {
    char separator = '|';
    std::uint8_t evenByteMask = 0x3C;  // XORed into bytes whose lowest bit is 0
    std::uint8_t oddByteMask = 0xC3;   // ... and into bytes whose lowest bit is 1
  };

  using Key = std::array<std::uint8_t, 32>;

  // The machine's platform UUID (platform::system::platformUuid), read anew
  // on every call; empty when unreadable, which is not an error.
  FailsafeSecureCoder();
  // Tests and deployments: other settings, another UUID source.
  explicit FailsafeSecureCoder(Settings settings,
                               std::function<std::string()> platformUUID = nullptr);

  const Settings& settings() const noexcept { return settings_; }

  Bytes encode(std::span<const std::uint8_t> plain, std::string_view key,
               const SecureCodingContext& context) const override;
  Bytes decode(std::span<const std::uint8_t> encoded, std::string_view key,
               const SecureCodingContext& context) const override;

  Key deriveKey(std::string_view key, const SecureCodingContext& context) const;
  // One cipher call; throws Error with the cipher's status.
  static Bytes crypt(std::span<const std::uint8_t> input, const Key& key,
                     platform::crypto::CCOperation operation);

 private:
  Settings settings_;
  std::function<std::string()> platformUUID_;
};

}  // namespace varnel::auth
