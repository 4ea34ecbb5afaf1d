// Arbitrary bytes as the plain text of a session file (what a coder's
// decryption yields): decoded as the aggregate's entry of a session, and as a
// bare session record. Nothing may crash; every failure is a reported error.
// The ciphers themselves are OpenSSL's; an identity coder stands in for them
// so that every input reaches the decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/session.h"
#include "auth/storage_entry.h"

namespace {

using varnel::auth::Bytes;
using varnel::auth::CodableType;
using varnel::auth::SecureCodingContext;
using varnel::auth::Session;
using varnel::auth::StorageEntry;

class IdentityCoder final : public varnel::auth::SecureCoder {
 public:
  Bytes encode(std::span<const std::uint8_t> plain, std::string_view,
               const SecureCodingContext&) const override {
    return Bytes(plain.begin(), plain.end());
  }
  Bytes decode(std::span<const std::uint8_t> encoded, std::string_view,
               const SecureCodingContext&) const override {
    return Bytes(encoded.begin(), encoded.end());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const IdentityCoder coder;
  static const std::string key(varnel::auth::kActiveSessionKey);
  const SecureCodingContext context{"fuzz-client"};
  const Bytes input(data, data + size);
  const auto entry = varnel::auth::decodeStoredContents(
      input, key, StorageEntry::type(CodableType::of<Session>()), coder, context);
  if (entry.isSuccess()) {
    const StorageEntry* decoded = StorageEntry::of(*entry.success());
    // A decoded entry always holds a session.
    if (decoded == nullptr || decoded->value.get<Session>() == nullptr) __builtin_trap();
  }
  (void)varnel::auth::decodeStoredContents(input, key, CodableType::of<Session>(), coder, context);
  return 0;
}
