// The object-level JSON codec: platform::Value trees to JSON text and back,
// through the recorder's allocation-free encoder and decoder.
//
// Not for the fatal path: it builds strings and Value trees on the heap.
// Stateless between calls; any thread may call. Nothing throws: failures
// give std::nullopt and an error in the domain "RurereCrashJSONCodecObjC".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace rurere {

enum RurereCrashJSONEncodeOption : int {
  RurereCrashJSONEncodeOptionNone = 0,
  // Newlines and four-space indentation.
  RurereCrashJSONEncodeOptionPrettyPrint = 1,
  // Dictionary keys in sorted order (when all keys are of one kind).
  RurereCrashJSONEncodeOptionSorted = 2,
};

enum RurereCrashJSONDecodeOption : int {
  RurereCrashJSONDecodeOptionNone = 0,
  RurereCrashJSONDecodeOptionIgnoreNullsInArrays = 1,
  RurereCrashJSONDecodeOptionIgnoreNullsInObjects = 2,
  // On a decode error, what was built so far is still returned.
  RurereCrashJSONDecodeOptionKeepPartialObject = 4,
  RurereCrashJSONDecodeOptionIgnoreAllNulls = 3,
};

// The error domain of the codec's errors (code 0, the text as localized
// description).
inline constexpr const char* kRurereCrashJSONCodecErrorDomain = "RurereCrashJSONCodecObjC";

class RurereCrashJSONCodec final {
 public:
  // Null, booleans, both integer kinds, reals, strings, arrays and
  // dictionaries map to JSON as they are; bytes become upper-case hex
  // strings, dates their whole seconds as "YYYY-MM-DDTHH:MM:SSZ". Error
  // values cannot be encoded. Non-string keys are written as their
  // description.
  static std::optional<std::string> encode(const platform::Value& object, int encodeOptions,
                                           std::optional<platform::Error>* error = nullptr);

  // The top level must be an object or an array. Integers that need it come
  // back unsigned; numbers with a fraction or exponent as reals.
  static std::optional<platform::Value> decode(std::string_view data, int decodeOptions,
                                               std::optional<platform::Error>* error = nullptr);
};

// Follows a "/"-separated path through dictionaries (by key) and arrays (by
// a component that is empty or starts with a digit: its leading number);
// leading "/" characters are ignored. Null when any step finds nothing; the
// container itself for an empty path.
const platform::Value* key_path_deep_search(const platform::Value& container,
                                            std::string_view keyPath);

// An error with the domain and code whose localized description is the
// printf-style text (formatted without the locale).
platform::Error error_with_domain_code_format(const std::string& domain, std::int64_t code,
                                              const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rurere
