// Conversion between Value and nlohmann::json.
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/foundation/base64.h"
#include "platform/foundation/value.h"

namespace platform {
namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr std::int64_t kSeconds1970To2001 = 978307200;

// Whole seconds and the fraction are converted separately: the nanosecond
// count itself does not fit a double's mantissa.
double secondsSince(Value::Date date, std::int64_t epochSeconds) {
  using namespace std::chrono;
  const auto sinceEpoch = date.time_since_epoch();
  // floor keeps the fraction non-negative before 1970 too: -1.25 s splits into -2 and 0.75, which
  // add up to -1.25 again.
  const auto whole = floor<seconds>(sinceEpoch);
  const auto fraction = duration_cast<nanoseconds>(sinceEpoch - whole);
  // The epoch is subtracted while both are integers, so no rounding happens before the conversion
  // to double.
  return static_cast<double>(whole.count() - epochSeconds) +
         static_cast<double>(fraction.count()) / 1e9;
}

// J is nlohmann::json or nlohmann::ordered_json. The returns convert a double, an integer or a
// string to it, so the encoding also decides the JSON type.
template <class J>
J dateToJSON(Value::Date date, JSONOptions::DateEncoding encoding) {
  using namespace std::chrono;
  switch (encoding) {
    case JSONOptions::DateEncoding::secondsSince1970:
      return secondsSince(date, 0);
    case JSONOptions::DateEncoding::millisecondsSince1970:
      // floor rounds to the earlier millisecond on both sides of 1970: -1.5 ms becomes -2.
      return static_cast<std::int64_t>(floor<milliseconds>(date.time_since_epoch()).count());
    case JSONOptions::DateEncoding::secondsSince2001:
      return secondsSince(date, kSeconds1970To2001);
    case JSONOptions::DateEncoding::iso8601:
      return formatISO8601(date);
  }
  return nullptr;
}

// A string key is used as it is, without quotes. Other keys become their JSON text under the same
// options, so a date key written as ISO 8601 carries its quotes inside the key.
std::string keyText(const Value& key, const JSONOptions& options) {
  if (const std::string* s = key.string()) return *s;
  return key.dumpJSON(options);
}

// Builds the tree recursively, passing the same options down, so they hold at every depth. J
// settles the key order: sorted for nlohmann::json, insertion order for nlohmann::ordered_json.
template <class J>
J toJSONImpl(const Value& value, const JSONOptions& options) {
  using Kind = Value::Kind;
  switch (value.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return *value.boolValue();
    case Kind::integer:
      return *value.intValue();
    case Kind::unsignedInteger:
      return *value.uintValue();
    case Kind::real: {
      const double d = *value.doubleValue();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::string:
      return *value.string();
    case Kind::bytes:
      if (options.bytes == JSONOptions::BytesEncoding::numberArray) {
        // Starts from an explicit array because a default-constructed J is null, and empty bytes
        // should give [].
        auto array = J::array();
        for (const auto b : *value.bytes()) array.push_back(b);
        return array;
      }
      return base64Encode(std::span<const std::uint8_t>(*value.bytes()));
    case Kind::date:
      return dateToJSON<J>(*value.dateValue(), options.dates);
    case Kind::array: {
      auto array = J::array();
      for (const Value& item : *value.arrayValue()) {
        array.push_back(toJSONImpl<J>(item, options));
      }
      return array;
    }
    case Kind::dictionary: {
      // An explicit object for the same reason: an empty dictionary becomes {} and not null.
      auto object = J::object();
      for (const auto& [key, item] : *value.dictionaryValue()) {
        if (!key.isString()) {
          if (options.nonStringKeys == JSONOptions::NonStringKeys::skip) continue;
          if (options.nonStringKeys == JSONOptions::NonStringKeys::fail) {
            // The exception leaves the whole recursion, so one such key at any depth means no JSON
            // at all.
            throw std::invalid_argument("Value: dictionary key is not a string");
          }
        }
        // Different keys can share a text: 1 and "1" both give "1", and the later entry then
        // replaces the earlier one's value.
        object[keyText(key, options)] = toJSONImpl<J>(item, options);
      }
      return object;
    }
    case Kind::error: {
      std::string text;
      // The conversion goes on with a fixed word when the error's description throws.
      try {
        text = value.error()->description();
      } catch (...) {
        text = "error";
      }
      return text;
    }
  }
  return nullptr;
}

// Serves both JSON types, which share one value_t enumeration. Nested items go through the same
// function.
template <class J>
Value fromJSONImpl(const J& json) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::null:
    case Type::discarded:
      return Value();
    case Type::boolean:
      return json.template get<bool>();
    case Type::number_integer:
      return json.template get<std::int64_t>();
    case Type::number_unsigned: {
      const auto u = json.template get<std::uint64_t>();
      // The library's parser stores non-negative integers as unsigned, so they are brought back to
      // signed where they fit: 5 becomes an int64, while 2^63 stays unsigned.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return u;
    }
    case Type::number_float:
      return json.template get<double>();
    case Type::string:
      return json.template get<std::string>();
    case Type::binary: {
      const auto& binary = json.get_binary();
      return Value::Bytes(binary.begin(), binary.end());
    }
    case Type::array: {
      Value::Array array;
      array.reserve(json.size());
      for (const auto& item : json) array.push_back(fromJSONImpl(item));
      return array;
    }
    case Type::object: {
      Value::Dictionary dictionary;
      // set() appends in iteration order, so the dictionary comes out sorted by key from
      // nlohmann::json and in the original order from nlohmann::ordered_json.
      for (const auto& [key, item] : json.items()) dictionary.set(key, fromJSONImpl(item));
      return dictionary;
    }
  }
  return Value();
}

}  // namespace

nlohmann::json Value::toJSON(const JSONOptions& options) const {
  return toJSONImpl<nlohmann::json>(*this, options);
}

nlohmann::ordered_json Value::toOrderedJSON(const JSONOptions& options) const {
  return toJSONImpl<nlohmann::ordered_json>(*this, options);
}

std::string Value::dumpJSON(const JSONOptions& options) const {
  return toOrderedJSON(options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Value Value::fromJSON(const nlohmann::json& json) {
  return fromJSONImpl(json);
}
Value Value::fromJSON(const nlohmann::ordered_json& json) {
  return fromJSONImpl(json);
}

}  // namespace platform
