/*
 * Typed reads of a query dictionary: one template does the lookup and type check, and the readers
 * return either a pointer into the map or a copy.
 */
#include "platform/keychain/query.h"

namespace platform::keychain {
namespace {

template <class T>
const T* entry(const Query& query, std::string_view key) {
  const auto found = query.find(key);
  // No conversion takes place: an int64 1 read as bool counts as absent.
  return found != query.end() ? std::get_if<T>(&found->second) : nullptr;
}

}  // namespace

// The pointer dies with the entry, so the query must outlive it.
const std::string* stringValue(const Query& query, std::string_view key) {
  return entry<std::string>(query, key);
}

const Bytes* bytesValue(const Query& query, std::string_view key) {
  return entry<Bytes>(query, key);
}

std::optional<bool> boolValue(const Query& query, std::string_view key) {
  const bool* value = entry<bool>(query, key);
  return value != nullptr ? std::optional<bool>(*value) : std::nullopt;
}

std::optional<Date> dateValue(const Query& query, std::string_view key) {
  const Date* value = entry<Date>(query, key);
  return value != nullptr ? std::optional<Date>(*value) : std::nullopt;
}

}  // namespace platform::keychain
