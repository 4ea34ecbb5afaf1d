/*
 * Wraps a stored value together with its write time, unwraps it again, and turns a stored file's
 * bytes back into a value. Encoding and decoding share the two key constants, so changing either
 * one makes entries already written undecodable. Reading has a fixed order: the coder yields JSON
 * bytes, the JSON decoder a position in them, and the given type builds the value from that
 * position.
 */
#include "auth/storage_entry.h"

#include "platform/coding/errors.h"
#include "platform/coding/json_decoder.h"

namespace varnel::auth {
namespace {
namespace coding = platform::coding;
const coding::CodingKey kValueKey("value");
const coding::CodingKey kDateKey("date");
}  // namespace

void StorageEntry::encode(coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(value, kValueKey);
  container.encode(date, kDateKey);
}

CodableType StorageEntry::type(CodableType valueType) {
  // The closure owns the value's type, so the returned type stays usable after the argument is
  // gone.
  return {[valueType = std::move(valueType)](coding::Decoder& decoder) {
    auto container = decoder.container();
    // Checked by hand so that a missing value is reported with this message and the coding path.
    if (!container.contains(kValueKey)) {
      throw coding::DecodingError::keyNotFound(
          kValueKey, {container.codingPath(), "No value associated with key \"value\".", {}});
    }
    auto valueDecoder = container.superDecoder(kValueKey);
    AnyCodable value = valueType.decode(*valueDecoder);
    const coding::Date date = container.decode<coding::Date>(kDateKey);
    return AnyCodable::make(StorageEntry{std::move(value), date});
  }};
}

platform::Result<StoredValue> decodeStoredContents(const Bytes& bytes, const std::string& key,
                                                   const CodableType& type,
                                                   const SecureCoder& coder,
                                                   const SecureCodingContext& context) {
  // Declared outside both try blocks because the text parsed below is a view into these bytes, not
  // a copy.
  Bytes json;
  try {
    json = coder.decode(bytes, key, context);
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
  try {
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    // Positions refer to the decoder's settings: it must outlive them.
    const coding::JSONDecoder decoder;
    auto position = decoder.makeDecoder(coding::JSONDecoder::parse(text));
    return platform::success(StoredValue(type.decode(*position)));
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
}

}  // namespace varnel::auth
