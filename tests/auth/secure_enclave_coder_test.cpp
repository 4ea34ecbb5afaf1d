// The device-key coder and the "se" file store with device keys kept in the
// Secret Service (gnome-keyring under ./test), in a key schema per test.
#include "auth/secure_enclave_coder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "auth/file_based_key_value_storage.h"
#include "auth/session.h"
#include "platform/crypto/ecies.h"
#include "tests/auth/auth_test_support.h"
#include "tests/support/fixtures.h"

namespace varnel::auth {
namespace {

namespace kc = platform::keychain;
namespace crypto = platform::crypto;
// The session's real key can be used here because each test has its own key schema and the file
// store its own temporary directory.
const std::string kEnclaveKey(kActiveSessionKey);
// The client ID becomes part of the tag under which the device key is kept, so encoding, decoding
// and the lookups in these tests must all use the same one.
const SecureCodingContext kContext{"client-se"};

std::string enclaveSchemaName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "org.pexamo.test.auth.keys." + std::string(info->name()) + "." +
         std::to_string(::getpid());
}

class SecureEnclaveCoderTest : public ::testing::Test {
 protected:
  // Removes the items of the key class, whatever their tag, from this test's schema.
  void TearDown() override {
    kc::Keychain(schema_).deleteItems(
        {{std::string(kc::kSecClass), std::string(kc::kSecClassKey)}});
  }
  std::size_t keysUnderTag() const {
    // Asks for attributes only, since the entries are just counted. The tag comes from the coder
    // itself, so the count follows the key that the coder would use.
    const auto found = kc::Keychain(schema_).copyMatching(
        {{std::string(kc::kSecClass), std::string(kc::kSecClassKey)},
         {std::string(kc::kSecAttrApplicationTag),
          coder_.applicationTag(kEnclaveKey, kContext.clientID)},
         {std::string(kc::kSecMatchLimit), std::string(kc::kSecMatchLimitAll)},
         {std::string(kc::kSecReturnAttributes), true}});
    // No match is not a success status either, and counts as zero keys.
    if (found.status != kc::errSecSuccess) return 0;
    return std::get<std::vector<kc::Attributes>>(found.result).size();
  }

  // The next three members build on each other in this order: the key store opens the schema, and
  // the coder works on the key store.
  const std::string schema_ = enclaveSchemaName();
  const std::shared_ptr<const crypto::SecureKeyStore> keys_ =
      std::make_shared<const crypto::SecureKeyStore>(kc::Keychain(schema_));
  const SecureEnclaveCoder coder_{keys_, '|'};
};

TEST_F(SecureEnclaveCoderTest, TheFirstUseMakesTheKeyPairAndLaterUsesFindIt) {
  EXPECT_EQ(coder_.applicationTag(kEnclaveKey, "client-se"), "client-se|com.varnel.active-session");
  const Bytes plain{'{', '}'};
  const Bytes first = coder_.encode(plain, kEnclaveKey, kContext);
  EXPECT_EQ(keysUnderTag(), 1u);
  const Bytes second = coder_.encode(plain, kEnclaveKey, kContext);
  EXPECT_EQ(keysUnderTag(), 1u);
  // The sealed form is longer by a fixed amount: two bytes of input give two plus kECIESOverhead.
  EXPECT_EQ(first.size(), plain.size() + crypto::kECIESOverhead);
  EXPECT_NE(first, second);  // a fresh ephemeral key each time
  // Another coder over the same keys opens both.
  const SecureEnclaveCoder other(keys_, '|');
  // The second coder shares nothing with the first but keys_, so opening both proves that the key
  // pair comes from the store and not from the coder's memory.
  EXPECT_EQ(other.decode(first, kEnclaveKey, kContext), plain);
  EXPECT_EQ(other.decode(second, kEnclaveKey, kContext), plain);
}

TEST_F(SecureEnclaveCoderTest, DecodingAfterTheKeyWasDeletedFailsAndLeavesANewKey) {
  const Bytes sealed = coder_.encode(Bytes{1, 2, 3}, kEnclaveKey, kContext);
  // Leaves no key under the tag, so the one counted at the end can only come from the decode.
  ASSERT_EQ(keys_->deleteKeys(coder_.applicationTag(kEnclaveKey, kContext.clientID)),
            kc::errSecSuccess);
  try {
    coder_.decode(sealed, kEnclaveKey, kContext);
    FAIL();
  } catch (const SecureEnclaveCoder::Error& error) {
    // The missing key is not what gets reported: decoding makes a new pair under the tag, which
    // cannot open data sealed for the old one, and the failed decryption is kept as the cause.
    EXPECT_EQ(error.kind(), SecureEnclaveCoder::Error::Kind::decryptionError);
    EXPECT_TRUE(error.cause().has_value());
  }
  EXPECT_EQ(keysUnderTag(), 1u);
}

TEST_F(SecureEnclaveCoderTest, TheSeFileStoreKeepsSessionsUnderTheDeviceKey) {
  pexamo::test::TempDir dir("pexamo-auth-se");
  // Uses the same key store, separator and client ID as coder_, so the tag that coder_ computes
  // further down names the very key this store sealed with.
  const auto se = std::make_shared<FileBasedKeyValueStorage>(
      "se",
      FileBasedKeyValueStorage::Configuration{
          dir.path(), kContext.clientID, std::make_shared<const SecureEnclaveCoder>(keys_, '|')});
  const Session value{"tok", platform::coding::dateFromSecondsSince2001(1), "ref",
                      platform::coding::dateFromSecondsSince2001(2)};
  ASSERT_TRUE(
      test::awaitResult<void>([&](auto done) { se->set(value, kEnclaveKey, done); }).isSuccess());
  // The file name is the store's name, a dot and the key.
  EXPECT_EQ(test::permissions(dir / "se.com.varnel.active-session"), 0600u);
  const auto read = test::awaitResult<std::optional<Session>>(
      [&](auto done) { se->get<Session>(kEnclaveKey, done); });
  EXPECT_EQ(read.value(), value);

  // Without the key the file stays, and the read fails with the coder's error.
  keys_->deleteKeys(coder_.applicationTag(kEnclaveKey, kContext.clientID));
  const auto lost = test::awaitResult<std::optional<Session>>(
      [&](auto done) { se->get<Session>(kEnclaveKey, done); });
  // The coder's error arrives through the store with its own type, so a caller can tell a lost key
  // from a missing file.
  ASSERT_NE(test::errorAs<SecureEnclaveCoder::Error>(lost), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "se.com.varnel.active-session"));
}

}  // namespace
}  // namespace varnel::auth
