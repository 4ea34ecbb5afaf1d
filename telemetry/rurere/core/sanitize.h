// The sanitizer that turns free-form dictionaries and arrays (which may hold
// dates, bytes, errors, nulls and non-string keys) into JSON-compatible ones,
// and the dictionary helpers of the event model. Pure functions over values;
// callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace rurere {

// Keys that begin with this are the SDK's own and never leave the process.
inline constexpr std::string_view kRurereReservedKeyPrefix = "__rurere";

// A new dictionary with text keys (other keys become their description text),
// without keys that begin with "__rurere", whose values are texts, numbers,
// booleans, and dictionaries and arrays sanitized in turn; dates become ISO
// 8601 text with milliseconds and every other value its description text.
// The input is not changed.
platform::ValueDictionary sanitize_dictionary(const platform::ValueDictionary& dictionary);
// None stays none.
std::optional<platform::ValueDictionary> sanitize_dictionary(
    const std::optional<platform::ValueDictionary>& dictionary);
// A dictionary Value is sanitized; any other Value gives none.
std::optional<platform::ValueDictionary> sanitize_dictionary(const platform::Value& dictionary);

// The description text of a value that is not kept as it is: "<null>" for
// null, "1"/"0" for booleans, numbers in the C locale, dates as ISO 8601.
std::string description_of(const platform::Value& value);

class RurereArray final {
 public:
  // One element per input element, in order, converted by the sanitizer's
  // value rules; nothing is dropped.
  static platform::Value::Array sanitizeArray(const platform::Value::Array& array);
};

class RurereDictionary final {
 public:
  // Deep merge: a dictionary meets a dictionary recursively; on every other
  // conflict the source's value replaces the destination's.
  static void mergeEntriesFromDictionary(const platform::ValueDictionary& source,
                                         platform::ValueDictionary& destination);
  // Stores true or false under the key from the number's truth value (a
  // boolean, or a number other than 0); a null or missing value does nothing.
  static void setBoolValue(const platform::Value& number, std::string_view key,
                           platform::ValueDictionary& dictionary);
  static void setBoolValue(const std::optional<bool>& value, std::string_view key,
                           platform::ValueDictionary& dictionary);
};

}  // namespace rurere
