// Keys and paths of the structured-encoding interface.
//
// A key has a text form and, for keys that stand for a position or for an
// integer dictionary key, an integer form. A coding path is the list of keys
// from the top-level value down to the value being encoded or decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coding {

struct CodingKey {
  std::string stringValue;
  std::optional<std::int64_t> intValue;

  CodingKey() = default;
  CodingKey(std::string text) : stringValue(std::move(text)) {}  // NOLINT: keys read as text
  CodingKey(std::string_view text) : stringValue(text) {}        // NOLINT
  CodingKey(const char* text) : stringValue(text) {}             // NOLINT
  // A key for a position or an integer dictionary key; its text is the decimal number.
  static CodingKey index(std::int64_t value) {
    CodingKey key(std::to_string(value));
    key.intValue = value;
    return key;
  }

  bool operator==(const CodingKey&) const = default;
};

using CodingPath = std::vector<CodingKey>;

// "data.items[2].id"; "<root>" for the empty path. Integer keys print as
// subscripts.
std::string pathText(const CodingPath& path);

inline CodingPath appending(CodingPath path, CodingKey key) {
  path.push_back(std::move(key));
  return path;
}

}  // namespace platform::coding
