// StorageEntry: what the aggregate storage hands its members in place of the
// caller's value (the value under "value", the time of the write under
// "date"), and the decoding of a stored file's bytes. Plain functions and
// values; any thread.
#pragma once

#include <string>

#include "auth/any_codable.h"
#include "auth/async_key_value_storage.h"
#include "auth/secure_coder.h"
#include "platform/coding/date.h"

namespace varnel::auth {

struct StorageEntry {
  AnyCodable value;
  platform::coding::Date date;

  void encode(platform::coding::Encoder& encoder) const;

  // How members decode an entry of a value of `valueType`: both keys are
  // required.
  static CodableType type(CodableType valueType);
  // The entry a member answered with; nullptr for nothing (or another type).
  static const StorageEntry* of(const StoredValue& stored) {
    return stored ? stored->get<StorageEntry>() : nullptr;
  }
};

// What a session file's bytes hold: decrypted with `coder`, then decoded as
// `type` with default JSON settings; the coder's or the decoder's error
// otherwise. Touches no file.
platform::Result<StoredValue> decodeStoredContents(const Bytes& bytes, const std::string& key,
                                                   const CodableType& type,
                                                   const SecureCoder& coder,
                                                   const SecureCodingContext& context);

}  // namespace varnel::auth
