// Digests, AES-CBC and random bytes, with the openssl command as the
// independent peer for the cipher.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/aes.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "tests/platform/keychain/support/child_process.h"

namespace platform::crypto {
namespace {

using keychain_test::hex;
using Bytes = std::vector<std::uint8_t>;

// The array size is deduced, so the same helper prints digests of different lengths; the copy is
// needed because the shared hex() is used with byte vectors.
template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& digest) {
  return hex(Bytes(digest.begin(), digest.end()));
}

// Gives repeatable test bytes that step by 7 and wrap at 256. With seed 3, byte 36 is 3 + 252 =
// 255 and byte 37 is 262 - 256 = 6.
Bytes patterned(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(hexOf(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexOf(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hexOf(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Compares the first 32 hex digits only, which are 16 of the 64 bytes of a SHA-512 digest.
  EXPECT_EQ(hexOf(sha512("abc")).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  const std::string text = "The quick brown fox";
  // The text and the byte span overloads must give the same digest for the same bytes.
  EXPECT_EQ(sha256(text), sha256(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// openssl enc with an explicit key and IV: the reference CBC/PKCS#7 cipher.
std::string opensslEnc(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
  // Giving the key and IV in hex means that openssl derives nothing from a password and adds no
  // salt header, so its output can be compared with ours byte for byte.
  std::vector<std::string> argv{
      "openssl", "enc", decrypt ? "-d" : "-e", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv)};
  const auto result = keychain_test::runChild(argv, std::string(input.begin(), input.end()));
  EXPECT_TRUE(result.succeeded()) << result.err;
  return result.out;
}

TEST(AesCbc, OutputIsWholeBlocksAndOpensslAgrees) {
  const Bytes key = patterned(32, 1);
  const Bytes iv = patterned(16, 99);
  // The lengths lie on both sides of the 16-byte block limit, with an empty and a longer input as
  // well.
  for (const std::size_t length : {0u, 15u, 16u, 17u, 1000u}) {
    const Bytes plain = patterned(length, static_cast<std::uint8_t>(length));
    const CryptResult encrypted = aesCbcPkcs7(CCOperation::encrypt, key, iv, plain);
    ASSERT_EQ(encrypted.status, kCCSuccess);
    // Padding always adds 1 to 16 bytes, so a full last block gains another one: 0 and 15 give 16,
    // 16 and 17 give 32, and 1000 gives (62 + 1) * 16 = 1008.
    EXPECT_EQ(encrypted.data.size(), (length / 16 + 1) * 16) << length;
    EXPECT_EQ(opensslEnc(true, key, iv, encrypted.data), std::string(plain.begin(), plain.end()))
        << length;

    // The other direction: openssl encrypts and our side decrypts, so an error that cancels itself
    // out within one implementation would still show.
    const std::string theirs = opensslEnc(false, key, iv, plain);
    const CryptResult decrypted =
        aesCbcPkcs7(CCOperation::decrypt, key, iv, Bytes(theirs.begin(), theirs.end()));
    ASSERT_EQ(decrypted.status, kCCSuccess);
    EXPECT_EQ(decrypted.data, plain) << length;
  }
}

TEST(AesCbc, MissingIVIsSixteenZeroBytesAndOutputIsDeterministic) {
  const Bytes key = patterned(32, 5);
  const Bytes plain = patterned(40, 3);
  const CryptResult withoutIV = aesCbcPkcs7(CCOperation::encrypt, key, {}, plain);
  const CryptResult zeroIV = aesCbcPkcs7(CCOperation::encrypt, key, Bytes(16, 0), plain);
  ASSERT_EQ(withoutIV.status, kCCSuccess);
  EXPECT_EQ(withoutIV.data, zeroIV.data);
  // Repeating the call with the same key and input gives the same bytes, so nothing random enters
  // the output; the next line shows that another key does change it.
  EXPECT_EQ(aesCbcPkcs7(CCOperation::encrypt, key, {}, plain).data, withoutIV.data);
  EXPECT_NE(aesCbcPkcs7(CCOperation::encrypt, patterned(32, 6), {}, plain).data, withoutIV.data);
  // AES-128 and AES-192 keys work as well.
  for (const std::size_t keyLength : {16u, 24u}) {
    // The key length alone selects the variant here: 16 bytes for AES-128 and 24 for AES-192. The
    // operation and the other arguments stay as they were.
    const CryptResult encrypted =
        aesCbcPkcs7(CCOperation::encrypt, patterned(keyLength, 1), {}, plain);
    ASSERT_EQ(encrypted.status, kCCSuccess);
    EXPECT_EQ(aesCbcPkcs7(CCOperation::decrypt, patterned(keyLength, 1), {}, encrypted.data).data,
              plain);
  }
}

TEST(AesCbc, FailuresKeepThePlatformStatusAndReturnNothing) {
  const Bytes key = patterned(32, 1);
  // A full block of input gets a whole block of padding, sixteen bytes of 0x10, hence the 32 bytes
  // checked next.
  const CryptResult good = aesCbcPkcs7(CCOperation::encrypt, key, {}, patterned(16, 0));
  ASSERT_EQ(good.data.size(), 32u);
  // Flipping the last byte of the first block flips the last padding byte:
  // 0x10 becomes 0x11, which no padding can be.
  Bytes badPadding = good.data;
  // In CBC the decrypted second block is XORed with the first encrypted block, so a change to byte
  // 15 here lands on byte 31 of the plain text, the last padding byte.
  badPadding[15] ^= 0x01;

  struct Case {
    const char* what;
    CCOperation operation;
    Bytes key;
    Bytes iv;
    Bytes input;
    CCCryptorStatus status;
  };
  // An empty IV counts as absent and is accepted, while one of 8 bytes is a parameter error. Input
  // of 15 or 17 bytes is not whole blocks. Empty input is, but it holds no padding to remove, so
  // it fails as a decode error instead.
  const Case cases[] = {
      {"short key", CCOperation::encrypt, patterned(31, 1), {}, patterned(5, 0), kCCParamError},
      {"short IV", CCOperation::encrypt, key, patterned(8, 1), patterned(5, 0), kCCParamError},
      {"partial block", CCOperation::decrypt, key, {}, patterned(15, 0), kCCAlignmentError},
      {"17 bytes", CCOperation::decrypt, key, {}, patterned(17, 0), kCCAlignmentError},
      {"nothing to unpad", CCOperation::decrypt, key, {}, {}, kCCDecodeError},
      {"bad padding", CCOperation::decrypt, key, {}, badPadding, kCCDecodeError},
  };
  for (const Case& c : cases) {
    const CryptResult result = aesCbcPkcs7(c.operation, c.key, c.iv, c.input);
    EXPECT_EQ(result.status, c.status) << c.what;
    // No partly decrypted bytes may come back with an error, not even when only the padding was
    // wrong.
    EXPECT_TRUE(result.data.empty()) << c.what;
  }

  // Too little room: nothing written, and the space needed is reported.
  Bytes small(16, 0xAA);
  // Starts at 0, so the 32 checked below must come from the call: 16 bytes of input need two
  // blocks, and the buffer has room for one.
  std::size_t moved = 0;
  EXPECT_EQ(aesCbcPkcs7(CCOperation::encrypt, key, {}, patterned(16, 0), small, moved),
            kCCBufferTooSmall);
  EXPECT_EQ(moved, 32u);
  EXPECT_EQ(small, Bytes(16, 0xAA));
}

TEST(Random, FillsBuffersWithFreshBytes) {
  // Both buffers start as zeros, so a call that reported success without writing would fail the
  // comparisons below. Two random runs of 32 bytes are equal with a chance of 1 in 2^256.
  Bytes first(32);
  Bytes second(32);
  EXPECT_EQ(randomCopyBytes(first), 0);
  EXPECT_EQ(randomCopyBytes(second), 0);
  EXPECT_NE(first, second);
  EXPECT_NE(first, Bytes(32, 0));
  // An empty buffer is a valid request and reports success.
  EXPECT_EQ(randomCopyBytes({}), 0);
}

}  // namespace
}  // namespace platform::crypto
