// Query dictionaries and results of the keychain layer's item calls.
//
// A Query maps the texts of constants.h to values, as the platform's item
// dictionaries do: kSecClass -> "kSecClassGenericPassword", kSecReturnData ->
// true, kSecValueData -> bytes, kSecAttrCreationDate -> a date. Plain values,
// safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/keychain/status.h"

namespace platform::keychain {

using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;
using QueryValue = std::variant<bool, std::int64_t, std::string, Bytes, Date>;
using Query = std::map<std::string, QueryValue, std::less<>>;
// Attributes of one item, keyed like a Query.
using Attributes = Query;

// What copyMatching found, shaped as the platform shapes it: nothing (no return
// key asked for), one value (data or persistent reference alone), one
// attribute dictionary (attributes asked for, or more than one kind of
// return), or lists of those when kSecMatchLimit is kSecMatchLimitAll.
using CopyResult =
    std::variant<std::monostate, Bytes, Attributes, std::vector<Bytes>, std::vector<Attributes>>;

struct CopyMatchingResult {
  OSStatus status = errSecSuccess;
  CopyResult result;
};

// Typed reads of a query entry; nullptr or nullopt when the key is missing or
// holds another kind of value.
const std::string* stringValue(const Query& query, std::string_view key);
const Bytes* bytesValue(const Query& query, std::string_view key);
std::optional<bool> boolValue(const Query& query, std::string_view key);
std::optional<Date> dateValue(const Query& query, std::string_view key);

}  // namespace platform::keychain
