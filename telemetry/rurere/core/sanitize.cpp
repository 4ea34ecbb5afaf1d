/*
 * Converts free-form values into JSON-compatible ones and merges dictionaries. Sanitizing is a
 * mutual recursion: the dictionary and array functions pass each element to sanitizeValue, which
 * calls them back for nested containers and falls back to description_of for kinds it does not
 * keep. Input is read by const reference and results are built fresh, so only the merge and
 * setBoolValue helpers modify a caller's dictionary.
 */
#include "telemetry/rurere/core/sanitize.h"

#include <charconv>
#include <cmath>

#include "telemetry/rurere/core/date_util.h"

namespace rurere {
namespace {

platform::Value sanitizeValue(const platform::Value& value) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::string:
    case Kind::boolean:
    case Kind::integer:
    case Kind::unsignedInteger:
    case Kind::real:
      // Scalars keep their kind, so a number stays a number; description_of would turn it into
      // text.
      return value;
    case Kind::dictionary:
      return platform::Value(sanitize_dictionary(*value.dictionaryValue()));
    case Kind::array:
      return platform::Value(RurereArray::sanitizeArray(*value.arrayValue()));
    case Kind::date:
      return platform::Value(iso8601_string_from_date(*value.dateValue()));
    default:
      // Null and error values land here, so a null inside an array becomes the text "<null>" and
      // later elements keep their positions.
      return platform::Value(description_of(value));
  }
}

template <class T>
std::string numberText(T number) {
  // Ample for the types used: a 64-bit integer needs at most 20 characters and the shortest
  // round-trip form of a double about 24. to_chars writes no terminator, so the string is built
  // from the end pointer.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string description_of(const platform::Value& value) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::null:
      return "<null>";
    case Kind::boolean:
      return *value.boolValue() ? "1" : "0";
    case Kind::integer:
      return numberText(*value.intValue());
    case Kind::unsignedInteger:
      return numberText(*value.uintValue());
    case Kind::real: {
      const double d = *value.doubleValue();
      // Handled before numberText so that a NaN gives one text whatever its sign bit.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return numberText(d);
    }
    case Kind::string:
      return *value.string();
    case Kind::date:
      return iso8601_string_from_date(*value.dateValue());
    case Kind::error:
      return value.error()->description();
    default:
      return value.description();
  }
}

platform::ValueDictionary sanitize_dictionary(const platform::ValueDictionary& dictionary) {
  platform::ValueDictionary result;
  for (const auto& [key, value] : dictionary) {
    // Distinct keys can meet after conversion: integer 1 and text "1" both become "1".
    std::string keyText = key.isString() ? *key.string() : description_of(key);
    // Tested on the converted text, so a non-string key whose description starts with the prefix
    // is dropped too. Nested dictionaries pass through this same loop, so the filter applies at
    // every depth.
    if (std::string_view(keyText).starts_with(kRurereReservedKeyPrefix)) continue;
    result.set(platform::Value(std::move(keyText)), sanitizeValue(value));
  }
  return result;
}

std::optional<platform::ValueDictionary> sanitize_dictionary(
    const std::optional<platform::ValueDictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  return sanitize_dictionary(*dictionary);
}

std::optional<platform::ValueDictionary> sanitize_dictionary(const platform::Value& dictionary) {
  // The pointer is null when the value is not a dictionary, which is how the kind is tested here.
  const auto* dict = dictionary.dictionaryValue();
  if (dict == nullptr) return std::nullopt;
  return sanitize_dictionary(*dict);
}

platform::Value::Array RurereArray::sanitizeArray(const platform::Value::Array& array) {
  platform::Value::Array result;
  result.reserve(array.size());
  for (const auto& item : array) result.push_back(sanitizeValue(item));
  return result;
}

void RurereDictionary::mergeEntriesFromDictionary(const platform::ValueDictionary& source,
                                                  platform::ValueDictionary& destination) {
  // Keys found only in the destination are left alone. Merging {a: {x: 1}} into {a: {x: 0, y: 2}}
  // gives {a: {x: 1, y: 2}}, while merging {a: 5} replaces the whole inner dictionary.
  for (const auto& [key, value] : source) {
    const auto* sourceDict = value.dictionaryValue();
    platform::Value* existing = destination.find(key);
    if (sourceDict != nullptr && existing != nullptr && existing->isDictionary()) {
      // The nested dictionary is merged as a copy and then stored back under its key, since
      // existing points into the destination.
      platform::ValueDictionary copy = *existing->dictionaryValue();
      mergeEntriesFromDictionary(*sourceDict, copy);
      destination.set(key, platform::Value(std::move(copy)));
    } else {
      destination.set(key, value);
    }
  }
}

void RurereDictionary::setBoolValue(const platform::Value& number, std::string_view key,
                                    platform::ValueDictionary& dictionary) {
  // Booleans are stored directly; other numbers are compared with zero, so 0.5 and -1 store true
  // and 0.0 stores false.
  if (number.isBool()) {
    dictionary.set(platform::Value(key), platform::Value(*number.boolValue()));
  } else if (const auto d = number.doubleValue()) {
    dictionary.set(platform::Value(key), platform::Value(*d != 0.0));
  }
}

void RurereDictionary::setBoolValue(const std::optional<bool>& value, std::string_view key,
                                    platform::ValueDictionary& dictionary) {
  if (value) dictionary.set(platform::Value(key), platform::Value(*value));
}

}  // namespace rurere
