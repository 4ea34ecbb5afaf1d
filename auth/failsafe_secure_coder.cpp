/*
 * Encrypts and decrypts small blobs with AES-CBC under a key that is never stored but derived
 * again for each call. The client identifier, the platform UUID and the caller's key name go in,
 * so data decodes only where all three and the settings are the same as at encoding. Both
 * directions share deriveKey and crypt and differ only in the operation passed.
 */
#include "auth/failsafe_secure_coder.h"

#include <openssl/crypto.h>

#include "platform/crypto/digest.h"
#include "platform/crypto/openssl_exit.h"
#include "platform/foundation/base64.h"
#include "platform/system/platform_uuid.h"

namespace varnel::auth {
namespace {

// Wipes a derived key when it goes out of scope, on every path.
struct KeyWiper {
  FailsafeSecureCoder::Key key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::string FailsafeSecureCoder::Error::description() const {
  return std::string(kind_ == Kind::decryptionError ? "decryptionError(" : "encryptionError(") +
         std::to_string(status_) + ")";
}

FailsafeSecureCoder::FailsafeSecureCoder() : FailsafeSecureCoder(Settings{}) {}

FailsafeSecureCoder::FailsafeSecureCoder(Settings settings,
                                         std::function<std::string()> platformUUID)
    : settings_(settings), platformUUID_(platformUUID ? std::move(platformUUID) : [] {
        // Stands in when the caller passes an empty function; it runs at each derivation, not
        // here.
        return platform::system::platformUuid();
      }) {}

FailsafeSecureCoder::Key FailsafeSecureCoder::deriveKey(std::string_view key,
                                                        const SecureCodingContext& context) const {
  std::string text;
  // Room taken up front keeps the string from growing piecemeal, which could leave copies in freed
  // memory that the wipe below does not reach.
  text.reserve(context.clientID.size() + key.size() + 40);
  text += context.clientID;
  text += settings_.separator;
  text += platformUUID_();
  text += settings_.separator;
  text += key;
  for (char& c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    // The byte's own lowest bit, before masking, picks the mask: 'b' (0x62) is even and takes
    // evenByteMask, 'a' (0x61) is odd and takes oddByteMask.
    c = static_cast<char>(byte ^
                          ((byte & 1) == 0 ? settings_.evenByteMask : settings_.oddByteMask));
  }
  // The digest is taken over the Base64 text, not the masked bytes; changing this step or the
  // order above makes stored data undecodable.
  std::string encoded = platform::base64Encode(std::string_view(text));
  const auto digest = platform::crypto::sha256(std::string_view(encoded));
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(encoded.data(), encoded.size());
  Key out;
  // SHA-256 yields 32 bytes and the copy checks no bounds, so Key must hold at least that many.
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Bytes FailsafeSecureCoder::crypt(std::span<const std::uint8_t> input, const Key& key,
                                 platform::crypto::CCOperation operation) {
  // PKCS#7 padding adds 1 to 16 bytes: an empty input encrypts to 16 bytes, a 16-byte one to 32.
  platform::crypto::CryptResult result = platform::crypto::aesCbcPkcs7(operation, key, {}, input);
  if (result.status != platform::crypto::kCCSuccess) {
    throw Error(operation == platform::crypto::CCOperation::decrypt ? Error::Kind::decryptionError
                                                                    : Error::Kind::encryptionError,
                result.status);
  }
  return std::move(result.data);
}

Bytes FailsafeSecureCoder::encode(std::span<const std::uint8_t> plain, std::string_view key,
                                  const SecureCodingContext& context) const {
  const KeyWiper derived{deriveKey(key, context)};
  return crypt(plain, derived.key, platform::crypto::CCOperation::encrypt);
}

Bytes FailsafeSecureCoder::decode(std::span<const std::uint8_t> encoded, std::string_view key,
                                  const SecureCodingContext& context) const {
  const KeyWiper derived{deriveKey(key, context)};
  return crypt(encoded, derived.key, platform::crypto::CCOperation::decrypt);
}

}  // namespace varnel::auth
