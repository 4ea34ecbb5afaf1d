// JSON back end of the structured-encoding interface (decoding side).
//
// Decodes any decodable value from JSON text or from an nlohmann::json value,
// with the strategies of the platform's JSON decoder. Malformed text is a
// DecodingError of kind dataCorrupted that gives the byte offset only: the
// parser's own message quotes the input, which may hold secrets. A JSONDecoder
// is a plain settings value, usable from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding/codable.h"
#include "platform/coding/coding_strategies.h"
#include "platform/coding/date.h"

namespace platform::coding {

// Implemented by the JSON decoder's positions, so that nlohmann::json values
// can be taken over whole.
class JSONValueDecoder {
 public:
  virtual ~JSONValueDecoder() = default;
  virtual const nlohmann::json& jsonValue() const = 0;
};

class JSONDecoder final {
 public:
  using DateDecodingStrategy = DateCodingStrategy<Date(Decoder&)>;
  using DataDecodingStrategy = DataCodingStrategy<Data(Decoder&)>;

  struct NonConformingFloatDecodingStrategy {
    bool convertFromString = false;
    std::string positiveInfinity, negativeInfinity, nan;
  };

  struct KeyDecodingStrategy {
    enum class Kind { useDefaultKeys, convertFromSnakeCase, custom };
    Kind kind = Kind::useDefaultKeys;
    // Given the coding path ending in the key as written, returns the caller's key.
    std::function<std::string(const CodingPath&)> custom;

    static KeyDecodingStrategy useDefaultKeys() { return {}; }
    static KeyDecodingStrategy convertFromSnakeCase() { return {Kind::convertFromSnakeCase, {}}; }
    static KeyDecodingStrategy customized(std::function<std::string(const CodingPath&)> f) {
      return {Kind::custom, std::move(f)};
    }
  };

  DateDecodingStrategy dateDecodingStrategy;
  DataDecodingStrategy dataDecodingStrategy;
  NonConformingFloatDecodingStrategy nonConformingFloatDecodingStrategy;
  KeyDecodingStrategy keyDecodingStrategy;
  UserInfo userInfo;

  template <class T>
  T decode(std::string_view text) const {
    auto decoder = makeDecoder(parse(text));
    return decodeValue<T>(*decoder);
  }
  template <class T>
  T decode(const Data& bytes) const {
    return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  template <class T>
  T decodeJSON(const nlohmann::json& json) const {
    auto decoder = makeDecoder(std::make_shared<const nlohmann::json>(json));
    return decodeValue<T>(*decoder);
  }

  // Parses JSON text; throws DecodingError (dataCorrupted) when it is not JSON.
  static std::shared_ptr<const nlohmann::json> parse(std::string_view text);
  // A decoder positioned at the top of `root`.
  std::unique_ptr<Decoder> makeDecoder(std::shared_ptr<const nlohmann::json> root) const;
};

}  // namespace platform::coding
