/*
 * Builds the form tree one value at a time and renders it as text for messages. setAtPath descends
 * one key per call and creates missing levels as it goes, so callers never have to prepare
 * containers before writing a leaf.
 */
#include "net/features/url_encoded_form_component.h"

#include <optional>

namespace pneumatic {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::size_t> indexOf(const platform::coding::CodingKey& key) {
  // A negative integer gives no index, so setAtPath treats that key as an object member under its
  // string value.
  if (key.intValue && *key.intValue >= 0) return static_cast<std::size_t>(*key.intValue);
  return std::nullopt;
}

}  // namespace

std::string URLEncodedFormComponent::description() const {
  switch (kind) {
    case Kind::string:
      return "string(" + quoted(string) + ")";
    case Kind::array: {
      std::string out = "array([";
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ", ";
        out += array[i].description();
      }
      return out + "])";
    }
    case Kind::object: {
      std::string out = "object([";
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + quoted(object[i].first) + ", " + object[i].second.description() + ")";
      }
      return out + "])";
    }
  }
  return {};
}

void setAtPath(URLEncodedFormComponent& current, URLEncodedFormComponent value,
               std::span<const platform::coding::CodingKey> path) {
  using Kind = URLEncodedFormComponent::Kind;
  // An empty path replaces the whole component, which is how a lone top-level value becomes the
  // root.
  if (path.empty()) {
    current = std::move(value);
    return;
  }
  const auto& key = path.front();
  const auto rest = path.subspan(1);
  URLEncodedFormComponent* slot = nullptr;
  if (const auto index = indexOf(key)) {
    if (current.kind != Kind::array) current = URLEncodedFormComponent::makeArray();
    if (*index < current.array.size()) {
      slot = &current.array[*index];
    } else {
      // A larger index appends: the array never has gaps.
      current.array.push_back(URLEncodedFormComponent::makeArray());
      slot = &current.array.back();
    }
  } else {
    if (current.kind != Kind::object) current = URLEncodedFormComponent::makeObject();
    for (auto& pair : current.object) {
      if (pair.first == key.stringValue) {
        slot = &pair.second;
        break;
      }
    }
    // The new member is only a placeholder. For path (a, 0) in an empty object, "a" is added as an
    // object, the next call turns it into an array because 0 is an index, and the value lands in
    // its first element.
    if (!slot) {
      current.object.emplace_back(key.stringValue, URLEncodedFormComponent::makeObject());
      slot = &current.object.back().second;
    }
  }
  // The slot pointer is still valid: it was taken after any append, and nothing grows that
  // container before this use.
  if (rest.empty()) {
    *slot = std::move(value);
  } else {
    setAtPath(*slot, std::move(value), rest);
  }
}

}  // namespace pneumatic
