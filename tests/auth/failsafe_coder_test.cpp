// The failsafe coder: AES-256-CBC under a key derived from the machine, the
// client identifier and the storage key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "auth/failsafe_secure_coder.h"
#include "platform/crypto/status.h"

namespace varnel::auth {
namespace {

const SecureCodingContext kContext{"client-1"};
constexpr std::string_view kFailsafeKey = "com.varnel.active-session";

FailsafeSecureCoder coderWithUUID(std::string uuid, FailsafeSecureCoder::Settings settings = {}) {
  return FailsafeSecureCoder(settings, [uuid] { return uuid; });
}

// The derivation written out again, independently of the library: OpenSSL's
// own Base64 and SHA-256 over the XORed text.
FailsafeSecureCoder::Key expectedKey(const std::string& clientID, const std::string& uuid,
                                     const std::string& key,
                                     const FailsafeSecureCoder::Settings& settings) {
  std::string text = clientID + settings.separator + uuid + settings.separator + key;
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(b ^ ((b & 1) ? settings.oddByteMask : settings.evenByteMask));
  }
  std::string base64(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  base64.resize(static_cast<std::size_t>(length));
  FailsafeSecureCoder::Key digest;
  SHA256(reinterpret_cast<const unsigned char*>(base64.data()), base64.size(), digest.data());
  return digest;
}

TEST(FailsafeSecureCoder, RoundTripsWithWholeBlocksOfOutput) {
  const auto coder = coderWithUUID("UUID-1");
  const struct {
    std::size_t plain;
    std::size_t encoded;
  } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}};
  for (const auto& c : cases) {
    const Bytes plain(c.plain, 0x41);
    const Bytes encoded = coder.encode(plain, kFailsafeKey, kContext);
    EXPECT_EQ(encoded.size(), c.encoded) << c.plain;
    EXPECT_EQ(coder.decode(encoded, kFailsafeKey, kContext), plain) << c.plain;
  }
}

TEST(FailsafeSecureCoder, TheKeyDependsOnMachineClientAndStorageKeyOnly) {
  const auto coder = coderWithUUID("UUID-1");
  const Bytes plain{'s', 'e', 's', 's', 'i', 'o', 'n'};
  const Bytes once = coder.encode(plain, kFailsafeKey, kContext);
  EXPECT_EQ(coder.encode(plain, kFailsafeKey, kContext),
            once);  // fixed IV: equal input, equal output
  EXPECT_NE(coder.encode(plain, "other-key", kContext), once);
  EXPECT_NE(coder.encode(plain, kFailsafeKey, {"client-2"}), once);
  EXPECT_NE(coderWithUUID("UUID-2").encode(plain, kFailsafeKey, kContext), once);

  FailsafeSecureCoder::Settings settings;
  EXPECT_EQ(coder.deriveKey(kFailsafeKey, kContext),
            expectedKey("client-1", "UUID-1", std::string(kFailsafeKey), settings));
  // Each setting changes the key.
  for (auto change : {+[](FailsafeSecureCoder::Settings& s) { s.separator = '#'; },
                      +[](FailsafeSecureCoder::Settings& s) { s.evenByteMask = 0x11; },
                      +[](FailsafeSecureCoder::Settings& s) { s.oddByteMask = 0x22; }}) {
    FailsafeSecureCoder::Settings other;
    change(other);
    const auto changed = coderWithUUID("UUID-1", other);
    EXPECT_NE(changed.deriveKey(kFailsafeKey, kContext), coder.deriveKey(kFailsafeKey, kContext));
    EXPECT_EQ(changed.deriveKey(kFailsafeKey, kContext),
              expectedKey("client-1", "UUID-1", std::string(kFailsafeKey), other));
  }
  // A missing platform UUID is not an error: the key is derived without it.
  EXPECT_EQ(coderWithUUID("").deriveKey(kFailsafeKey, kContext),
            expectedKey("client-1", "", std::string(kFailsafeKey), settings));
}

TEST(FailsafeSecureCoder, BadCiphertextFailsWithTheCiphersStatus) {
  const auto coder = coderWithUUID("UUID-1");
  try {
    coder.decode(Bytes(15, 1), kFailsafeKey, kContext);
    FAIL();
  } catch (const FailsafeSecureCoder::Error& error) {
    EXPECT_EQ(error.kind(), FailsafeSecureCoder::Error::Kind::decryptionError);
    EXPECT_EQ(error.status(), platform::crypto::kCCAlignmentError);
  }
  // Under another key the padding check fails (or the bytes are not JSON;
  // here 16 bytes of one plain byte do not decrypt to valid padding).
  const Bytes sealed = coder.encode(Bytes{'x'}, kFailsafeKey, kContext);
  EXPECT_THROW(coderWithUUID("UUID-2").decode(sealed, kFailsafeKey, kContext),
               FailsafeSecureCoder::Error);
}

}  // namespace
}  // namespace varnel::auth
