// JSON back end of the structured-encoding interface (encoding side).
//
// Turns any encodable value into JSON text or an nlohmann::json value, with
// the strategies of the platform's JSON encoder: key conversion, dates,
// binary data, non-finite numbers and output formatting. A JSONEncoder is a
// plain settings value: one instance may serve several threads at once as
// long as nobody changes its settings meanwhile. Strings with invalid UTF-8
// are written with U+FFFD in place of the bad bytes, never thrown on.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/coding/codable.h"
#include "platform/coding/coding_strategies.h"
#include "platform/coding/date.h"

namespace platform::coding {

class JSONEncoder final {
 public:
  struct OutputFormatting {
    bool prettyPrinted = false;
    bool sortedKeys = false;
    // Without it "/" is written as "\/", as the platform's encoder does.
    bool withoutEscapingSlashes = false;
  };

  using DateEncodingStrategy = DateCodingStrategy<void(Date, Encoder&)>;
  using DataEncodingStrategy = DataCodingStrategy<void(const Data&, Encoder&)>;

  // Non-finite numbers fail unless they are given texts.
  struct NonConformingFloatEncodingStrategy {
    bool convertToString = false;
    std::string positiveInfinity, negativeInfinity, nan;
  };

  struct KeyEncodingStrategy {
    enum class Kind { useDefaultKeys, convertToSnakeCase, custom };
    Kind kind = Kind::useDefaultKeys;
    // Given the coding path ending in the key, returns the key to write.
    std::function<std::string(const CodingPath&)> custom;

    static KeyEncodingStrategy useDefaultKeys() { return {}; }
    static KeyEncodingStrategy convertToSnakeCase() { return {Kind::convertToSnakeCase, {}}; }
    static KeyEncodingStrategy customized(std::function<std::string(const CodingPath&)> f) {
      return {Kind::custom, std::move(f)};
    }
  };

  OutputFormatting outputFormatting;
  DateEncodingStrategy dateEncodingStrategy;
  DataEncodingStrategy dataEncodingStrategy;
  NonConformingFloatEncodingStrategy nonConformingFloatEncodingStrategy;
  KeyEncodingStrategy keyEncodingStrategy;
  UserInfo userInfo;

  // UTF-8 JSON text. Throws EncodingError (or what the value throws).
  template <class T>
  std::string encodeToString(const T& value) const {
    return dump(encodeTree(EncodableRef(value)));
  }
  template <class T>
  Data encode(const T& value) const {
    const std::string text = encodeToString(value);
    return Data(text.begin(), text.end());
  }
  // The value as nlohmann::json (keys sorted, as nlohmann::json keeps them).
  template <class T>
  nlohmann::json encodeJSON(const T& value) const {
    return nlohmann::json(encodeTree(EncodableRef(value)));
  }

  // The type-erased core: the value as an ordered JSON tree.
  nlohmann::ordered_json encodeTree(const EncodableRef& value) const;
  // Text of a tree with this encoder's output formatting.
  std::string dump(const nlohmann::ordered_json& tree) const;
};

}  // namespace platform::coding
