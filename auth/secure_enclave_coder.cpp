#include "auth/secure_enclave_coder.h"

#include "auth/failsafe_secure_coder.h"
#include "platform/crypto/ecies.h"

namespace varnel::auth {
namespace {
namespace crypto = platform::crypto;
namespace kc = platform::keychain;
constexpr auto kAlgorithm = crypto::SecKeyAlgorithm::eciesEncryptionCofactorX963SHA512AESGCM;
}  // namespace

std::string SecureEnclaveCoder::Error::description() const {
  switch (kind_) {
    case Kind::keyPairGenerationFailed:
      return "keyPairGenerationFailed(" + std::to_string(status_.value_or(0)) + ")";
    case Kind::decryptionError:
      return "decryptionError(" + (cause_ ? cause_->description() : std::string()) + ")";
    case Kind::encryptionError:
      return "encryptionError(" + (cause_ ? cause_->description() : std::string()) + ")";
    case Kind::failToSetupAccessControl:
      return "failToSetupAccessControl";
    case Kind::unexpectedError:
      return "unexpectedError";
  }
  return "unknown";
}

SecureEnclaveCoder::SecureEnclaveCoder()
    : SecureEnclaveCoder(std::make_shared<const crypto::SecureKeyStore>(),
                         FailsafeSecureCoder::Settings{}.separator) {}

SecureEnclaveCoder::SecureEnclaveCoder(std::shared_ptr<const crypto::SecureKeyStore> keyStore,
                                       char separator)
    : keyStore_(std::move(keyStore)), separator_(separator) {}

std::string SecureEnclaveCoder::applicationTag(std::string_view key,
                                               std::string_view clientID) const {
  std::string tag(clientID);
  tag += separator_;
  tag += key;
  return tag;
}

crypto::KeyPair SecureEnclaveCoder::keyPair(std::string_view key, std::string_view clientID) const {
  crypto::SecKeyPtr privateKey;
  if (keyStore_->copyPrivateKey(applicationTag(key, clientID), privateKey) != kc::errSecSuccess) {
    return createKeyPair(key, clientID);
  }
  if (!privateKey) throw Error(Error::Kind::unexpectedError);
  crypto::KeyPair pair{privateKey->copyPublicKey(), privateKey};
  if (!pair.publicKey) throw Error(Error::Kind::unexpectedError);
  return pair;
}

crypto::KeyPair SecureEnclaveCoder::createKeyPair(std::string_view key,
                                                  std::string_view clientID) const {
  const auto access =
      crypto::accessControlCreateWithFlags(kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
                                           crypto::kSecAccessControlPrivateKeyUsage);
  if (!access) throw Error(Error::Kind::failToSetupAccessControl);
  crypto::KeyGenerationParameters parameters;
  parameters.applicationTag = applicationTag(key, clientID);
  parameters.keySizeInBits = 256;
  parameters.permanent = true;
  parameters.accessControl = access;
  crypto::KeyPair pair;
  const kc::OSStatus status = keyStore_->generatePair(parameters, pair);
  if (status != kc::errSecSuccess) throw Error::keyPairGenerationFailed(status);
  if (!pair.publicKey || !pair.privateKey) throw Error(Error::Kind::unexpectedError);
  return pair;
}

Bytes SecureEnclaveCoder::encode(std::span<const std::uint8_t> plain, std::string_view key,
                                 const SecureCodingContext& context) const {
  const crypto::KeyPair pair = keyPair(key, context.clientID);
  std::optional<platform::Error> error;
  auto sealed = crypto::createEncryptedData(*pair.publicKey, kAlgorithm, plain, &error);
  if (!sealed) {
    throw Error::encryptionError(
        error ? *error : crypto::makeKeyError(kc::errSecInternalComponent, "encryption failed"));
  }
  return std::move(*sealed);
}

Bytes SecureEnclaveCoder::decode(std::span<const std::uint8_t> encoded, std::string_view key,
                                 const SecureCodingContext& context) const {
  const crypto::KeyPair pair = keyPair(key, context.clientID);
  std::optional<platform::Error> error;
  auto opened = crypto::createDecryptedData(*pair.privateKey, kAlgorithm, encoded, &error);
  if (!opened) {
    throw Error::decryptionError(
        error ? *error : crypto::makeKeyError(kc::errSecDecode, "decryption failed"));
  }
  return std::move(*opened);
}

}  // namespace varnel::auth
