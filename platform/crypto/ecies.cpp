/*
 * Encrypts and decrypts self-contained messages. Both directions run sharedSecret, then x963Kdf,
 * then gcm. Encryption pairs a fresh private key with the recipient's point, decryption pairs the
 * recipient's private key with the point read from the message, and so both reach the same secret.
 * Failures leave through the fail helper, and the Secret objects wipe the key material on those
 * paths as well as on success.
 */
#include "platform/crypto/ecies.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <array>
#include <climits>

#include "platform/crypto/openssl_exit.h"
#include "platform/crypto/sec_key_handle.h"
#include "platform/keychain/status.h"

namespace platform::crypto {
namespace {

constexpr std::size_t kAesKeyLength = 16;
constexpr std::size_t kIvLength = 16;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kSharedSecretLength = 32;

// Key material that is wiped when it goes.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  // OPENSSL_cleanse is used since a plain memset on a dying object may be optimised away.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Uses the private half of the first key and the public half of the second, so the argument order
// matters. The derive call takes the buffer's capacity in `length` and replaces it with the bytes
// written; anything but 32 counts as failure.
bool sharedSecret(EVP_PKEY* privateKey, EVP_PKEY* peer, Secret<kSharedSecretLength>& out) {
  const detail::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  std::size_t length = out.bytes.size();
  // The last argument of EVP_PKEY_derive_set_peer_ex asks OpenSSL to validate the peer's key
  // before it is used.
  return context != nullptr && EVP_PKEY_derive_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_ecdh_cofactor_mode(context.get(), 1) == 1 &&
         EVP_PKEY_derive_set_peer_ex(context.get(), peer, 1) == 1 &&
         EVP_PKEY_derive(context.get(), out.bytes.data(), &length) == 1 &&
         length == kSharedSecretLength;
}

bool x963Kdf(const Secret<kSharedSecretLength>& secret, std::span<const std::uint8_t> sharedInfo,
             Secret<kAesKeyLength>& out) {
  const detail::EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_X963KDF, nullptr));
  if (kdf == nullptr) return false;
  const detail::EvpKdfCtxPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (context == nullptr) return false;
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 below makes it use strlen.
  char digest[] = "SHA512";
  // The parameters only point at the secret and the shared information, so both must outlive the
  // derive call.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.bytes.data()), secret.bytes.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(sharedInfo.data()), sharedInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(context.get(), out.bytes.data(), out.bytes.size(), params) == 1;
}

// AES-128-GCM with the all-zero 16-byte IV. Encrypting writes the tag into
// `tag`; decrypting checks it and fails without output when it is wrong.
bool gcm(bool encrypt, const Secret<kAesKeyLength>& key, std::span<const std::uint8_t> input,
         std::uint8_t* output, std::span<std::uint8_t> tag) {
  static constexpr std::array<std::uint8_t, kIvLength> kZeroIV{};
  std::uint8_t none = 0;  // somewhere to point when there is no output
  if (output == nullptr) output = &none;
  const detail::EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (context == nullptr || input.size() > INT_MAX) return false;
  // Initialisation takes two calls: the IV length must be changed from GCM's default of 12 bytes
  // before the 16-byte IV is handed over. The -1 keeps the direction chosen first.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvLength, nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), kZeroIV.data(), -1) !=
          1) {
    return false;
  }
  int length = 0;
  if (!input.empty() && EVP_CipherUpdate(context.get(), output, &length, input.data(),
                                         static_cast<int>(input.size())) != 1) {
    return false;
  }
  // The expected tag has to be in place before the final call, which compares it; when encrypting,
  // the tag exists only after that call and is fetched last.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1) {
    return false;
  }
  int finalLength = 0;
  if (EVP_CipherFinal_ex(context.get(), output + length, &finalLength) != 1) return false;
  return !encrypt ||
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) == 1;
}

template <class T>
std::optional<T> fail(std::optional<Error>* error, std::int32_t status, std::string description) {
  if (error != nullptr) *error = makeKeyError(status, std::move(description));
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> createEncryptedData(const SecKey& key, SecKeyAlgorithm algorithm,
                                         std::span<const std::uint8_t> plaintext,
                                         std::optional<Error>* error) {
  if (algorithm != SecKeyAlgorithm::eciesEncryptionCofactorX963SHA512AESGCM) {
    return fail<Bytes>(error, keychain::errSecParam, "algorithm not supported by the key");
  }
  const SecKeyPtr ephemeral = SecKey::generateP256();
  if (ephemeral == nullptr) {
    return fail<Bytes>(error, keychain::errSecInternalComponent, "ECIES: key generation failed");
  }
  const Bytes ephemeralPoint = ephemeral->publicKeyBytes();
  Secret<kSharedSecretLength> secret;
  Secret<kAesKeyLength> aesKey;
  if (ephemeralPoint.size() != SecKey::kPublicKeyLength ||
      !sharedSecret(ephemeral->handle().key.get(), key.handle().key.get(), secret) ||
      !x963Kdf(secret, ephemeralPoint, aesKey)) {
    return fail<Bytes>(error, keychain::errSecInternalComponent, "ECIES: key agreement failed");
  }
  // Laid out as point, ciphertext, tag: 10 plain bytes give 65 + 10 + 16 = 91.
  Bytes output(ephemeralPoint.size() + plaintext.size() + kTagLength);
  std::copy(ephemeralPoint.begin(), ephemeralPoint.end(), output.begin());
  const std::span<std::uint8_t> tag(output.data() + output.size() - kTagLength, kTagLength);
  if (!gcm(true, aesKey, plaintext, output.data() + ephemeralPoint.size(), tag)) {
    return fail<Bytes>(error, keychain::errSecParam, "ECIES: AES-GCM encryption failed");
  }
  return output;
}

std::optional<Bytes> createDecryptedData(const SecKey& key, SecKeyAlgorithm algorithm,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::optional<Error>* error) {
  if (algorithm != SecKeyAlgorithm::eciesEncryptionCofactorX963SHA512AESGCM ||
      key.keyClass() != SecKey::KeyClass::privateKey) {
    return fail<Bytes>(error, keychain::errSecParam, "algorithm not supported by the key");
  }
  // Exactly 81 bytes is accepted and stands for an empty plaintext. The check also keeps the
  // slicing below from running past the input or underflowing.
  if (ciphertext.size() < kECIESOverhead) {
    return fail<Bytes>(error, keychain::errSecParam, "ECIES: input too short");
  }
  const auto ephemeralPoint = ciphertext.first(SecKey::kPublicKeyLength);
  // This point comes from the message, so one that is not on the curve must stop here, before the
  // private key is used with it.
  const SecKeyPtr ephemeral =
      SecKey::fromExternalRepresentation(ephemeralPoint, SecKey::KeyClass::publicKey);
  if (ephemeral == nullptr) {
    return fail<Bytes>(error, keychain::errSecParam, "ECIES: invalid ephemeral public key");
  }
  Secret<kSharedSecretLength> secret;
  Secret<kAesKeyLength> aesKey;
  if (!sharedSecret(key.handle().key.get(), ephemeral->handle().key.get(), secret) ||
      !x963Kdf(secret, ephemeralPoint, aesKey)) {
    return fail<Bytes>(error, keychain::errSecInternalComponent, "ECIES: key agreement failed");
  }
  // What lies between point and tag: a 91-byte message leaves 91 - 81 = 10 bytes from offset 65.
  const auto body =
      ciphertext.subspan(SecKey::kPublicKeyLength, ciphertext.size() - kECIESOverhead);
  std::array<std::uint8_t, kTagLength> tag{};
  std::copy(ciphertext.end() - kTagLength, ciphertext.end(), tag.begin());
  Bytes plaintext(body.size());
  if (!gcm(false, aesKey, body, plaintext.data(), tag)) {
    // GCM writes decrypted bytes before the tag is checked, so the buffer is wiped when the check
    // fails.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return fail<Bytes>(error, keychain::errSecDecode,
                       "ECIES: the data does not authenticate under this key");
  }
  return plaintext;
}

}  // namespace platform::crypto
