/*
 * Builds P-256 keys, either generated or parsed from bytes, and writes them back out. Parsed input
 * passes through keyFromParts, which returns null for parts that fail OpenSSL's checks; wrap then
 * puts the result in a shared handle together with its key class. That class, rather than the
 * OpenSSL object, decides whether a scalar is exported. The export and the label both start from
 * publicKeyBytes.
 */
#include "platform/crypto/sec_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "platform/crypto/digest.h"
#include "platform/crypto/openssl_exit.h"
#include "platform/crypto/sec_key_handle.h"
#include "platform/keychain/status.h"

namespace platform::crypto {
namespace {

constexpr std::size_t kScalarLength = 32;
constexpr const char* kGroupName = "P-256";

SecKeyPtr wrap(detail::EvpPkeyPtr key, SecKey::KeyClass keyClass) {
  auto handle = std::make_shared<SecKey::Handle>();
  handle->key = std::move(key);
  return std::make_shared<const SecKey>(std::move(handle), keyClass);
}

// An empty result is the failure signal, also given when the encoding isn't the full uncompressed
// length.
Bytes publicPoint(EVP_PKEY* key) {
  Bytes point(SecKey::kPublicKeyLength);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &length) != 1 ||
      length != SecKey::kPublicKeyLength) {
    return {};
  }
  return point;
}

// A key from a point and, for a private key, a scalar. The public part is
// checked to lie on the curve, and a private key to match its point.
detail::EvpPkeyPtr keyFromParts(std::span<const std::uint8_t> point,
                                std::span<const std::uint8_t> scalar) {
  const detail::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (builder == nullptr) return nullptr;
  // Stays null for a public key; the later steps go by that to choose between a public key and a
  // key pair.
  detail::BignumPtr privateScalar;
  if (!scalar.empty()) {
    // Marks the scalar as secret, so it is placed in OpenSSL's secure heap when one is set up.
    privateScalar.reset(BN_secure_new());
    if (privateScalar == nullptr ||
        BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), privateScalar.get()) == nullptr) {
      return nullptr;
    }
  }
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (privateScalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar.get()) != 1)) {
    return nullptr;
  }
  // The builder holds only references to the pushed values until this call copies them, so point
  // and scalar must still be alive here.
  const detail::ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  const detail::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (params == nullptr || context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1) {
    return nullptr;
  }
  EVP_PKEY* raw = nullptr;
  const int selection = privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(context.get(), &raw, selection, params.get()) != 1) return nullptr;
  detail::EvpPkeyPtr key(raw);
  const detail::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  if (privateScalar != nullptr && EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

Error makeKeyError(std::int32_t status, std::string description) {
  return Error::make(std::string(kSecKeyErrorDomain), status, std::move(description));
}

SecKey::SecKey(std::shared_ptr<const Handle> handle, KeyClass keyClass)
    : handle_(std::move(handle)), keyClass_(keyClass) {}

SecKeyPtr SecKey::generateP256() {
  detail::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroupName));
  if (key == nullptr) return nullptr;
  return wrap(std::move(key), KeyClass::privateKey);
}

SecKeyPtr SecKey::fromExternalRepresentation(std::span<const std::uint8_t> bytes, KeyClass keyClass,
                                             std::optional<Error>* error) {
  const std::size_t expected =
      keyClass == KeyClass::privateKey ? kPrivateKeyLength : kPublicKeyLength;
  const auto fail = [&](std::string description) -> SecKeyPtr {
    if (error != nullptr) *error = makeKeyError(keychain::errSecDecode, std::move(description));
    return nullptr;
  };
  // The length is tested first, so an empty span is never indexed. 0x04 is the marker of an
  // uncompressed point.
  if (bytes.size() != expected || bytes[0] != 0x04) {
    return fail("EC key data is not an uncompressed P-256 key of the expected length");
  }
  // A private key arrives as the point followed by its scalar; the empty span tells keyFromParts
  // that there is none.
  detail::EvpPkeyPtr key =
      keyFromParts(bytes.first(kPublicKeyLength), keyClass == KeyClass::privateKey
                                                      ? bytes.subspan(kPublicKeyLength)
                                                      : std::span<const std::uint8_t>{});
  if (key == nullptr) return fail("EC key data does not make a valid P-256 key");
  return wrap(std::move(key), keyClass);
}

SecKeyPtr SecKey::copyPublicKey() const {
  if (keyClass_ == KeyClass::publicKey) return std::make_shared<const SecKey>(*this);
  // Rebuilt from the point alone, so the new OpenSSL object holds no scalar.
  detail::EvpPkeyPtr key = keyFromParts(publicKeyBytes(), {});
  if (key == nullptr) return nullptr;
  return wrap(std::move(key), KeyClass::publicKey);
}

Bytes SecKey::publicKeyBytes() const {
  return publicPoint(handle_->key.get());
}

Bytes SecKey::externalRepresentation() const {
  Bytes bytes = publicKeyBytes();
  if (keyClass_ == KeyClass::publicKey || bytes.empty()) return bytes;
  // Left null so that OpenSSL allocates the number; `scalar` then owns it and wipes it on release.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(handle_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
  const detail::BignumPtr scalar(raw);
  bytes.resize(kPrivateKeyLength);
  // Pads with leading zeros to a fixed 32 bytes: a scalar of 1 becomes 31 zero bytes and then 01.
  // Without this, a small scalar would break the fixed layout that fromExternalRepresentation
  // expects.
  if (BN_bn2binpad(scalar.get(), bytes.data() + kPublicKeyLength, kScalarLength) !=
      static_cast<int>(kScalarLength)) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return {};
  }
  return bytes;
}

// Hashes the encoded point alone, so a private key and its public key get the same label. The span
// views a temporary that lives until the sha1 call is over.
Bytes SecKey::applicationLabel() const {
  const SHA1Digest digest = sha1(std::span<const std::uint8_t>(publicKeyBytes()));
  return Bytes(digest.begin(), digest.end());
}

}  // namespace platform::crypto
