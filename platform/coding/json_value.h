// nlohmann::json values as encodable and decodable values.
//
// Encoding writes the JSON tree through the containers of any back end (so a
// JSON value can be sent as a URL-encoded form, for instance). Decoding takes
// the value over whole from the JSON back end, and rebuilds it through the
// containers from any other back end.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/coding/codable.h"
#include "platform/coding/json_decoder.h"

namespace platform::coding {

namespace detail {
template <class Json>
struct JSONCoding {
  static void encode(const Json& value, Encoder& encoder) {
    switch (value.type()) {
      case Json::value_t::object: {
        auto container = encoder.container();
        for (const auto& [key, element] : value.items()) container.encode(element, CodingKey(key));
        return;
      }
      case Json::value_t::array: {
        auto container = encoder.unkeyedContainer();
        for (const auto& element : value) container.encode(element);
        return;
      }
      case Json::value_t::boolean:
        encoder.singleValueContainer().encode(value.template get<bool>());
        return;
      case Json::value_t::number_integer:
        encoder.singleValueContainer().encode(value.template get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        encoder.singleValueContainer().encode(value.template get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        encoder.singleValueContainer().encode(value.template get<double>());
        return;
      case Json::value_t::string:
        encoder.singleValueContainer().encode(value.template get_ref<const std::string&>());
        return;
      case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        encoder.singleValueContainer().encode(Data(bytes.begin(), bytes.end()));
        return;
      }
      default:
        encoder.singleValueContainer().encodeNil();
        return;
    }
  }

  static Json decode(Decoder& decoder) {
    if (const auto* direct = dynamic_cast<const JSONValueDecoder*>(&decoder)) {
      return Json(direct->jsonValue());
    }
    // Any other back end: find out what the value is by asking for each kind.
    try {
      auto container = decoder.container();
      Json out = Json::object();
      for (const auto& key : container.allKeys())
        out[key.stringValue] = container.decode<Json>(key);
      return out;
    } catch (const DecodingError&) {
    }
    try {
      auto container = decoder.unkeyedContainer();
      Json out = Json::array();
      while (!container.isAtEnd()) out.push_back(container.decode<Json>());
      return out;
    } catch (const DecodingError&) {
    }
    auto single = decoder.singleValueContainer();
    if (single.decodeNil()) return nullptr;
    try {
      return single.decode<bool>();
    } catch (const DecodingError&) {
    }
    try {
      return single.decode<std::int64_t>();
    } catch (const DecodingError&) {
    }
    try {
      return single.decode<double>();
    } catch (const DecodingError&) {
    }
    return single.decode<std::string>();
  }
  static std::string typeName() { return "JSON"; }
};
}  // namespace detail

template <>
struct Coding<nlohmann::json> : detail::JSONCoding<nlohmann::json> {};
template <>
struct Coding<nlohmann::ordered_json> : detail::JSONCoding<nlohmann::ordered_json> {};

}  // namespace platform::coding
