// Device keys kept in the Secret Service (gnome-keyring under ./test). Each
// test uses a schema of its own, so parallel tests never share keys.
#include "platform/crypto/secure_key_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/crypto/ecies.h"
#include "tests/platform/keychain/support/child_process.h"

namespace platform::crypto {
namespace {

namespace kc = platform::keychain;
constexpr auto kStoreAlgorithm = SecKeyAlgorithm::eciesEncryptionCofactorX963SHA512AESGCM;

// The process id keeps two simultaneous runs of the same test apart. The call needs a current
// test, which holds here because GoogleTest builds the fixture while its test is current.
std::string testSchemaName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "org.pexamo.test.keys." + std::string(info->name()) + "." + std::to_string(::getpid());
}

class SecureKeyStoreTest : public ::testing::Test {
 protected:
  // Removes every key item of this test's schema, whatever its tag. The status is not checked,
  // since a test may have deleted its keys already and left nothing to find.
  void TearDown() override {
    keychain_.deleteItems({{std::string(kc::kSecClass), std::string(kc::kSecClassKey)}});
  }

  // Sets only the tag and the access control. Key size and permanence keep their defaults, which
  // the tests rely on for a stored P-256 key and override where they need another case.
  KeyGenerationParameters parameters(std::string tag) const {
    KeyGenerationParameters p;
    p.applicationTag = std::move(tag);
    p.accessControl = accessControlCreateWithFlags(
        kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, kSecAccessControlPrivateKeyUsage);
    return p;
  }

  // Declaration order matters: members are initialised from top to bottom, and the keychain needs
  // the schema name just as the store needs the keychain.
  const std::string schema_ = testSchemaName();
  const kc::Keychain keychain_{schema_};
  const SecureKeyStore store_{keychain_};
};

TEST_F(SecureKeyStoreTest, GeneratedKeysAreFoundAgainByTag) {
  KeyPair pair;
  // The literal is split because a hex escape takes in every hex digit that follows: the c of
  // "com" would otherwise become part of \x1f. The tag thus holds a control character, which must
  // survive storage and lookup.
  ASSERT_EQ(store_.generatePair(parameters("client\x1f"
                                           "com.varnel.active-session"),
                                pair),
            kc::errSecSuccess);
  ASSERT_NE(pair.publicKey, nullptr);
  EXPECT_EQ(pair.publicKey->keyClass(), SecKey::KeyClass::publicKey);

  SecKeyPtr found;
  ASSERT_EQ(store_.copyPrivateKey("client\x1f"
                                  "com.varnel.active-session",
                                  found),
            kc::errSecSuccess);
  EXPECT_EQ(found->externalRepresentation(), pair.privateKey->externalRepresentation());
  // What the public key seals, the stored private key opens.
  const auto sealed = createEncryptedData(*pair.publicKey, kStoreAlgorithm, Bytes{1, 2, 3});
  EXPECT_EQ(createDecryptedData(*found, kStoreAlgorithm, *sealed), (Bytes{1, 2, 3}));

  // A tag without a key gives a status of its own and leaves the output pointer null, so callers
  // can tell absence from other failures.
  SecKeyPtr none;
  EXPECT_EQ(store_.copyPrivateKey("another tag", none), kc::errSecItemNotFound);
  EXPECT_EQ(none, nullptr);
}

TEST_F(SecureKeyStoreTest, TheStoredItemCarriesTheDocumentedAttributes) {
  KeyPair pair;
  ASSERT_EQ(store_.generatePair(parameters("tag"), pair), kc::errSecSuccess);
  // Asking for attributes and data together yields one attribute map that also holds the key bytes
  // under kSecValueData. The status is asserted first because std::get throws if the result holds
  // another alternative.
  const auto found =
      keychain_.copyMatching({{std::string(kc::kSecClass), std::string(kc::kSecClassKey)},
                              {std::string(kc::kSecAttrApplicationTag), "tag"},
                              {std::string(kc::kSecReturnAttributes), true},
                              {std::string(kc::kSecReturnData), true}});
  ASSERT_EQ(found.status, kc::errSecSuccess);
  const auto& item = std::get<kc::Attributes>(found.result);
  EXPECT_EQ(*kc::stringValue(item, kc::kSecAttrKeyClass), kc::kSecAttrKeyClassPrivate);
  EXPECT_EQ(*kc::stringValue(item, kc::kSecAttrKeyType), kc::kSecAttrKeyTypeECSECPrimeRandom);
  EXPECT_EQ(*kc::stringValue(item, kc::kSecAttrAccessible),
            kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(*kc::bytesValue(item, kc::kSecAttrApplicationLabel),
            pair.privateKey->applicationLabel());
  EXPECT_EQ(kc::bytesValue(item, kc::kSecValueData)->size(), SecKey::kPrivateKeyLength);

  // Looks the item up from outside the layer, by the plain attribute names under which the Secret
  // Service holds it. Renaming one of them would leave keys that are already stored unfindable.
  const auto lookup = keychain_test::runChild({"secret-tool", "search", "--all", "xdg:schema",
                                               schema_, "class", "key", "application-tag", "tag"});
  // secret-tool prints the attributes on stderr.
  EXPECT_NE(lookup.err.find("attribute.key-class = private"), std::string::npos) << lookup.err;
  EXPECT_NE(lookup.err.find("attribute.application-tag = tag"), std::string::npos) << lookup.err;
}

TEST_F(SecureKeyStoreTest, KeysShareATagUntilDeletedAndTemporaryKeysAreNotStored) {
  // A second key under the same tag is neither refused nor a replacement for the first: both are
  // stored, and the lookup returns the one generated first.
  KeyPair first;
  KeyPair second;
  ASSERT_EQ(store_.generatePair(parameters("tag"), first), kc::errSecSuccess);
  ASSERT_EQ(store_.generatePair(parameters("tag"), second), kc::errSecSuccess);
  SecKeyPtr found;
  ASSERT_EQ(store_.copyPrivateKey("tag", found), kc::errSecSuccess);
  EXPECT_EQ(found->publicKeyBytes(), first.publicKey->publicKeyBytes());

  // One call must remove both keys. Had only the first gone, the next lookup would return the
  // second, and the repeated delete would succeed instead of finding nothing.
  EXPECT_EQ(store_.deleteKeys("tag"), kc::errSecSuccess);
  EXPECT_EQ(store_.copyPrivateKey("tag", found), kc::errSecItemNotFound);
  EXPECT_EQ(store_.deleteKeys("tag"), kc::errSecItemNotFound);

  // A key that is not permanent is handed to the caller but never reaches the keychain, so its tag
  // finds nothing.
  KeyGenerationParameters temporary = parameters("temporary");
  temporary.permanent = false;
  KeyPair pair;
  ASSERT_EQ(store_.generatePair(temporary, pair), kc::errSecSuccess);
  EXPECT_NE(pair.privateKey, nullptr);
  EXPECT_EQ(store_.copyPrivateKey("temporary", found), kc::errSecItemNotFound);
}

TEST_F(SecureKeyStoreTest, RefusesWhatItCannotHonour) {
  // Only the size differs from parameters that succeed elsewhere, so the status points at it. The
  // pair stays empty on refusal.
  KeyGenerationParameters wide = parameters("tag");
  wide.keySizeInBits = 384;
  KeyPair pair;
  EXPECT_EQ(store_.generatePair(wide, pair), kc::errSecParam);
  EXPECT_EQ(pair.privateKey, nullptr);
  // An unknown accessibility name and a demand for user presence both give no access control at
  // all, rather than one that silently drops the request.
  EXPECT_FALSE(accessControlCreateWithFlags("kSecAttrAccessibleSometimes", 0));
  EXPECT_FALSE(accessControlCreateWithFlags(kc::kSecAttrAccessibleWhenUnlocked,
                                            kSecAccessControlUserPresence));

  // A stored item whose bytes are not a key is reported, not trusted.
  ASSERT_EQ(
      keychain_.add(
          {{std::string(kc::kSecClass), std::string(kc::kSecClassKey)},
           {std::string(kc::kSecAttrKeyType), std::string(kc::kSecAttrKeyTypeECSECPrimeRandom)},
           {std::string(kc::kSecAttrKeyClass), std::string(kc::kSecAttrKeyClassPrivate)},
           {std::string(kc::kSecAttrApplicationTag), "broken"},
           {std::string(kc::kSecValueData), Bytes(97, 4)}}),
      kc::errSecSuccess);
  // The stored value is 97 bytes of 0x04, which has the length of a private key and the prefix of
  // an uncompressed point. Only a check of the point or scalar itself can turn it down.
  SecKeyPtr found;
  EXPECT_EQ(store_.copyPrivateKey("broken", found), kc::errSecDecode);
  EXPECT_EQ(found, nullptr);
}

TEST(SecureKeyStoreUnavailable, FailsWithTheKeychainStatus) {
  // The test runs in two roles. Without the variable it is the parent, which starts its own
  // executable filtered to this one test, with a bus address that leads nowhere. The variable
  // sends the child past this branch; without it the child would start children without end. The
  // changed environment stays out of the parent.
  if (std::getenv(keychain_test::kChildModeVariable) == nullptr) {
    const auto child = keychain_test::runChild(
        {keychain_test::selfExecutable(),
         "--gtest_filter=SecureKeyStoreUnavailable.FailsWithTheKeychainStatus"},
        {},
        {{{keychain_test::kChildModeVariable, "NoBus"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pexamo-no-bus"}}});
    EXPECT_TRUE(child.succeeded()) << child.out << child.err;
    return;
  }
  const SecureKeyStore store(kc::Keychain("org.pexamo.test.keys.NoBus"));
  KeyGenerationParameters parameters;
  parameters.applicationTag = "tag";
  KeyPair pair;
  // The key cannot be stored, so it is not handed out either: a caller must not start using a key
  // that will be gone later. The lookup likewise reports an unavailable service and not a missing
  // item.
  EXPECT_EQ(store.generatePair(parameters, pair), kc::errSecNotAvailable);
  EXPECT_EQ(pair.privateKey, nullptr);
  SecKeyPtr found;
  EXPECT_EQ(store.copyPrivateKey("tag", found), kc::errSecNotAvailable);
}

}  // namespace
}  // namespace platform::crypto
