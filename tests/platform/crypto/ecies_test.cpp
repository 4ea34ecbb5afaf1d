// P-256 keys and ECIES, with an independent python3-cryptography peer built
// from the same construction (ecies_peer.py).
#include "platform/crypto/ecies.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/keychain/support/child_process.h"
#include "tests/support/built_file.h"

namespace platform::crypto {
namespace {

using keychain_test::hex;
using keychain_test::unhex;
constexpr auto kAlgorithm = SecKeyAlgorithm::eciesEncryptionCofactorX963SHA512AESGCM;

// Byte i is i * 13 + 1 cut to eight bits, so the sequence starts 1, 14, 27 and wraps at i = 20,
// where 261 becomes 5. Equal lengths give equal contents, and length 0 gives an empty vector.
Bytes eciesPatterned(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return bytes;
}

// Key and input cross to the script as hex, and its output comes back as raw text that the callers
// take as hex. A failing child is a non-fatal expectation, so the text is still returned and the
// caller's own comparison runs as well.
std::string peer(const std::string& mode, const Bytes& key, const Bytes& input) {
  const std::string script =
      std::string(pexamo::test::sourceDir()) + "/tests/platform/crypto/ecies_peer.py";
  const auto result =
      keychain_test::runChild({"/usr/bin/python3", script, mode, hex(key)}, hex(input));
  EXPECT_TRUE(result.succeeded()) << result.err;
  return result.out;
}

TEST(SecKey, ExternalRepresentationsRoundTripAndAreChecked) {
  const SecKeyPtr key = SecKey::generateP256();
  ASSERT_NE(key, nullptr);
  const Bytes privateBytes = key->externalRepresentation();
  const Bytes publicBytes = key->publicKeyBytes();
  ASSERT_EQ(privateBytes.size(), SecKey::kPrivateKeyLength);
  ASSERT_EQ(publicBytes.size(), SecKey::kPublicKeyLength);
  // A private key is written as its 65-byte public point followed by the scalar. The size
  // assertions above are fatal because this range needs at least 65 bytes.
  EXPECT_EQ(Bytes(privateBytes.begin(), privateBytes.begin() + 65), publicBytes);
  EXPECT_EQ(key->copyPublicKey()->externalRepresentation(), publicBytes);
  EXPECT_EQ(key->copyPublicKey()->keyClass(), SecKey::KeyClass::publicKey);
  EXPECT_EQ(key->applicationLabel().size(), 20u);

  const SecKeyPtr restored =
      SecKey::fromExternalRepresentation(privateBytes, SecKey::KeyClass::privateKey);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->externalRepresentation(), privateBytes);

  // Each variant breaks one rule. Byte 64 ends the Y coordinate, so the point leaves the curve;
  // byte 96 ends the scalar, which then no longer belongs to the point before it; 0x02 announces a
  // compressed point, which would be 33 bytes and not 65. The table adds a public key passed as a
  // private one, and zeros without the 0x04 prefix.
  Bytes offCurve = publicBytes;
  offCurve[64] ^= 0x01;
  Bytes otherScalar = privateBytes;
  otherScalar[96] ^= 0x01;
  Bytes compressed = publicBytes;
  compressed[0] = 0x02;
  const std::pair<Bytes, SecKey::KeyClass> invalid[] = {
      {offCurve, SecKey::KeyClass::publicKey},     {otherScalar, SecKey::KeyClass::privateKey},
      {compressed, SecKey::KeyClass::publicKey},   {publicBytes, SecKey::KeyClass::privateKey},
      {Bytes(65, 0), SecKey::KeyClass::publicKey},
  };
  for (const auto& [bytes, keyClass] : invalid) {
    std::optional<Error> error;
    EXPECT_EQ(SecKey::fromExternalRepresentation(bytes, keyClass, &error), nullptr);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), std::string(kSecKeyErrorDomain));
  }
}

TEST(Ecies, RoundTripsWithFixedOverheadAndFreshOutput) {
  const SecKeyPtr key = SecKey::generateP256();
  for (const std::size_t length : {0u, 1u, 16u, 1000u}) {
    const Bytes plain = eciesPatterned(length);
    const auto first = createEncryptedData(*key->copyPublicKey(), kAlgorithm, plain);
    const auto second = createEncryptedData(*key->copyPublicKey(), kAlgorithm, plain);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), length + kECIESOverhead);
    // Every encryption uses a fresh ephemeral key, so sealing one plaintext twice must give
    // different bytes, even for the empty plaintext.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(createDecryptedData(*key, kAlgorithm, *first), plain);
    EXPECT_EQ(createDecryptedData(*key, kAlgorithm, *second), plain);
  }
}

TEST(Ecies, RefusesTamperedInputOtherKeysAndPublicKeys) {
  const SecKeyPtr key = SecKey::generateP256();
  const Bytes plain = eciesPatterned(40);
  const Bytes sealed = *createEncryptedData(*key, kAlgorithm, plain);

  // The output is the 65-byte ephemeral point, the ciphertext and the GCM tag. Bytes 1 and 64 hit
  // the first and last coordinate bytes, byte 70 falls into the 40 bytes of ciphertext that start
  // at 65, and the last byte belongs to the tag.
  std::vector<std::pair<std::string, Bytes>> broken;
  for (const std::size_t index :
       {std::size_t{1}, std::size_t{64}, std::size_t{70}, sealed.size() - 1}) {
    Bytes changed = sealed;
    changed[index] ^= 0x01;
    broken.emplace_back("byte " + std::to_string(index), changed);
  }
  broken.emplace_back("truncated", Bytes(sealed.begin(), sealed.end() - 1));
  // A point of 65 bytes and a tag of 16 need 81 bytes even for an empty plaintext, so 80 cannot
  // hold a message.
  broken.emplace_back("too short", Bytes(sealed.begin(), sealed.begin() + 80));
  for (const auto& [what, bytes] : broken) {
    std::optional<Error> error;
    EXPECT_EQ(createDecryptedData(*key, kAlgorithm, bytes, &error), std::nullopt) << what;
    EXPECT_TRUE(error.has_value()) << what;
  }
  std::optional<Error> error;
  // A different private key derives a different AES key, so the tag check fails. The code is
  // pinned because callers see it: -26275 is errSecDecode.
  EXPECT_EQ(createDecryptedData(*SecKey::generateP256(), kAlgorithm, sealed, &error), std::nullopt);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), -26275);
  EXPECT_EQ(createDecryptedData(*key->copyPublicKey(), kAlgorithm, sealed), std::nullopt);
}

// A round trip alone would pass if both directions shared the same mistake in key derivation or
// layout, so each direction is checked against the peer.
TEST(Ecies, AnIndependentPeerOpensOurOutputAndWeOpenItsOutput) {
  const SecKeyPtr key = SecKey::generateP256();
  for (const std::size_t length : {0u, 17u, 300u}) {
    const Bytes plain = eciesPatterned(length);
    const auto ours = createEncryptedData(*key->copyPublicKey(), kAlgorithm, plain);
    ASSERT_TRUE(ours);
    EXPECT_EQ(peer("decrypt", key->externalRepresentation(), *ours), hex(plain)) << length;

    const Bytes theirs = unhex(peer("encrypt", key->publicKeyBytes(), plain));
    EXPECT_EQ(theirs.size(), length + kECIESOverhead);
    EXPECT_EQ(createDecryptedData(*key, kAlgorithm, theirs), plain) << length;
  }
}

}  // namespace
}  // namespace platform::crypto
