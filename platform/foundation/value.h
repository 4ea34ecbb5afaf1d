// "Any" value: what the platform's property lists and user-information
// dictionaries hold before they are serialized.
//
// A Value is null, a bool, a signed or unsigned 64-bit integer, a double, a
// string, bytes, a date, an array, a dictionary or an Error. Values have value
// semantics (copying copies the tree); a Value is safe to read from several
// threads, not to change while others read it.
//
// Dictionaries keep insertion order and accept any Value as key; string keys
// are found through a hash index, other keys by a scan.
//
// Equality: numbers compare by numeric value across the three number kinds
// (1 == 1u == 1.0), never equal to bools; dictionaries compare as sets of
// pairs (order does not matter), arrays in order; errors as Error's ==.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

class Value;

// An insertion-ordered dictionary of Values keyed by Values.
class ValueDictionary final {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueDictionary();
  ValueDictionary(std::initializer_list<Entry> entries);
  ValueDictionary(const ValueDictionary&);
  ValueDictionary(ValueDictionary&&) noexcept;
  ValueDictionary& operator=(const ValueDictionary&);
  ValueDictionary& operator=(ValueDictionary&&) noexcept;
  ~ValueDictionary();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  // The entry at an insertion position (0 <= index < size()).
  const Entry& entryAt(std::size_t index) const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // Text keys go to the string index rather than converting to a Value.
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  Value* find(const char* key) { return find(std::string_view(key)); }
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  Value* find(const std::string& key) { return find(std::string_view(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool contains(const char* key) const { return find(key) != nullptr; }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  bool contains(const Value& key) const { return find(key) != nullptr; }

  // Inserts null at the end when the key is missing.
  Value& operator[](std::string_view key);
  Value& operator[](const Value& key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  Value& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  // Replaces the value of an existing key in place, or appends.
  void set(Value key, Value value);
  // Removes the key; later entries keep their order. False when missing.
  bool erase(std::string_view key);
  bool erase(const Value& key);
  bool erase(const char* key) { return erase(std::string_view(key)); }
  bool erase(const std::string& key) { return erase(std::string_view(key)); }
  void clear() noexcept;

  friend bool operator==(const ValueDictionary& a, const ValueDictionary& b);

 private:
  std::optional<std::size_t> indexOf(const Value& key) const;
  void reindexFrom(std::size_t index);

  std::vector<Entry> entries_;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> stringIndex_;
};

// How dates, bytes and non-string keys become JSON.
struct JSONOptions {
  enum class DateEncoding {
    secondsSince1970,       // a number with sub-second fraction (the default)
    millisecondsSince1970,  // an integer
    secondsSince2001,       // a number, since 2001-01-01T00:00:00Z
    iso8601,                // "2024-05-06T07:08:09.123Z" (milliseconds, UTC)
  };
  enum class BytesEncoding {
    base64,       // a standard base64 string with padding (the default)
    numberArray,  // an array of numbers 0..255
  };
  enum class NonStringKeys {
    stringify,  // the key's compact JSON text (1 -> "1", true -> "true")
    skip,       // the entry is left out
    fail,       // std::invalid_argument
  };
  DateEncoding dates = DateEncoding::secondsSince1970;
  BytesEncoding bytes = BytesEncoding::base64;
  NonStringKeys nonStringKeys = NonStringKeys::stringify;
};

class Value final {
 public:
  enum class Kind {
    null,
    boolean,
    integer,
    unsignedInteger,
    real,
    string,
    bytes,
    date,
    array,
    dictionary,
    error,
  };
  using Bytes = std::vector<std::uint8_t>;
  using Date = std::chrono::system_clock::time_point;
  using Array = std::vector<Value>;
  using Dictionary = ValueDictionary;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : storage_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
  noexcept : storage_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u)
  noexcept : storage_(static_cast<std::uint64_t>(u)) {}
  Value(double d) noexcept : storage_(d) {}
  Value(float f) noexcept : storage_(static_cast<double>(f)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) noexcept : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Bytes bytes) noexcept : storage_(std::move(bytes)) {}
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> date)
      : storage_(std::chrono::time_point_cast<Date::duration>(date)) {}
  Value(Array array) noexcept : storage_(std::move(array)) {}
  Value(Dictionary dictionary) noexcept : storage_(std::move(dictionary)) {}
  Value(Error error) noexcept : storage_(std::move(error)) {}
  Value(const ErrorBase& error) : storage_(Error(error)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value dictionary(std::initializer_list<Dictionary::Entry> entries = {}) {
    return Value(Dictionary(entries));
  }

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }
  bool isBool() const noexcept { return kind() == Kind::boolean; }
  // Signed or unsigned integer.
  bool isInteger() const noexcept;
  // Any of the three number kinds.
  bool isNumber() const noexcept;
  bool isString() const noexcept { return kind() == Kind::string; }
  bool isBytes() const noexcept { return kind() == Kind::bytes; }
  bool isDate() const noexcept { return kind() == Kind::date; }
  bool isArray() const noexcept { return kind() == Kind::array; }
  bool isDictionary() const noexcept { return kind() == Kind::dictionary; }
  bool isError() const noexcept { return kind() == Kind::error; }

  std::optional<bool> boolValue() const noexcept;
  // An integer (of either kind) that fits, or an integral double that fits.
  std::optional<std::int64_t> intValue() const noexcept;
  std::optional<std::uint64_t> uintValue() const noexcept;
  // Any number.
  std::optional<double> doubleValue() const noexcept;
  std::optional<Date> dateValue() const noexcept;
  // nullptr when the value is of another kind.
  const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
  const Bytes* bytes() const noexcept { return std::get_if<Bytes>(&storage_); }
  const Array* arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
  Array* arrayValue() noexcept { return std::get_if<Array>(&storage_); }
  const Dictionary* dictionaryValue() const noexcept { return std::get_if<Dictionary>(&storage_); }
  Dictionary* dictionaryValue() noexcept { return std::get_if<Dictionary>(&storage_); }
  const Error* error() const noexcept { return std::get_if<Error>(&storage_); }
  // The string, or `fallback` for any other kind.
  std::string stringOr(std::string_view fallback) const;

  // Dictionary lookup by key; nullptr when this is not a dictionary or the
  // key is missing.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Builds dictionaries: a null value becomes an empty dictionary first.
  // Throws std::invalid_argument on any other kind.
  Value& operator[](std::string_view key);
  // Builds arrays: a null value becomes an empty array first. Throws
  // std::invalid_argument on any other kind.
  void push_back(Value item);
  // Number of elements of an array or dictionary; 0 otherwise.
  std::size_t size() const noexcept;

  // JSON conversion. Errors become their description; doubles that are not
  // finite become null (JSON has no such numbers). nlohmann::json sorts object
  // keys; toOrderedJSON and dumpJSON keep the dictionaries' insertion order.
  nlohmann::json toJSON(const JSONOptions& options = {}) const;
  nlohmann::ordered_json toOrderedJSON(const JSONOptions& options = {}) const;
  // Compact JSON text in insertion order; invalid UTF-8 in strings is
  // replaced, never thrown on.
  std::string dumpJSON(const JSONOptions& options = {}) const;
  // Strings stay strings (no date detection); integers are signed unless they
  // need the unsigned range; binary values become bytes.
  static Value fromJSON(const nlohmann::json& json);
  static Value fromJSON(const nlohmann::ordered_json& json);

  // A readable one-line form for logs: JSON-like, with dates in ISO 8601,
  // bytes as <hex> (long ones shortened, with their length) and errors as
  // their description. Invalid UTF-8 is escaped as \xNN.
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Date,
               Array, Dictionary, Error>
      storage_;
};

std::ostream& operator<<(std::ostream& os, const Value& value);

// The ISO 8601 text of a date in UTC with milliseconds: "2024-05-06T07:08:09.123Z".
std::string formatISO8601(Value::Date date);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)"; nullopt when malformed.
std::optional<Value::Date> parseISO8601(std::string_view text);

}  // namespace platform
