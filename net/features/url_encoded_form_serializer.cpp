/*
 * Turns a component tree into form text by depth-first recursion. The key composed so far travels
 * down as a plain string, and conversion and percent escaping happen once, at the string leaves;
 * the levels above only join finished text. The options are fixed at construction, and calls keep
 * no state between them.
 */
#include "net/features/url_encoded_form_serializer.h"

#include <algorithm>

namespace pneumatic {

URLEncodedFormSerializer::URLEncodedFormSerializer(
    bool alphabetizeKeyValuePairs, URLEncodedFormEncoder::ArrayEncoding arrayEncoding,
    URLEncodedFormEncoder::KeyEncoding keyEncoding,
    URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding,
    URLEncodedFormEncoder::SpaceEncoding spaceEncoding, CharacterSet allowedCharacters)
    : alphabetizeKeyValuePairs_(alphabetizeKeyValuePairs),
      arrayEncoding_(std::move(arrayEncoding)),
      keyEncoding_(std::move(keyEncoding)),
      keyPathEncoding_(std::move(keyPathEncoding)),
      spaceEncoding_(spaceEncoding),
      allowed_(std::move(allowedCharacters)) {}

std::string URLEncodedFormSerializer::join(std::vector<std::string> segments) const {
  // Whole pairs are compared as strings, so "B=1" comes before "a=1". Each level sorts only its
  // own segments: a nested object's joined text moves as one.
  if (alphabetizeKeyValuePairs_) std::sort(segments.begin(), segments.end());
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '&';
    out += segments[i];
  }
  return out;
}

std::string URLEncodedFormSerializer::serialize(const URLEncodedFormComponent& object) const {
  std::vector<std::string> segments;
  for (const auto& [key, component] : object.object) segments.push_back(serialize(component, key));
  return join(std::move(segments));
}

std::string URLEncodedFormSerializer::serialize(const URLEncodedFormComponent& component,
                                                const std::string& key) const {
  using Kind = URLEncodedFormComponent::Kind;
  switch (component.kind) {
    case Kind::string:
      // The conversion sees the whole composed key, such as "a[b]", not its parts. The "=" is
      // added after the escaping so that it stays a separator.
      return escape(keyEncoding_.encode(key)) + "=" + escape(component.string);
    case Kind::array: {
      std::vector<std::string> segments;
      for (std::size_t i = 0; i < component.array.size(); ++i) {
        segments.push_back(serialize(component.array[i], arrayEncoding_.encode(key, i)));
      }
      return join(std::move(segments));
    }
    case Kind::object: {
      std::vector<std::string> segments;
      for (const auto& [subKey, value] : component.object) {
        // Parts add up on the way down: where the encoding gives "[b]" for "b", the key "a"
        // becomes "a[b]", still unescaped.
        segments.push_back(serialize(value, key + keyPathEncoding_.encoding(subKey)));
      }
      return join(std::move(segments));
    }
  }
  return {};
}

std::string URLEncodedFormSerializer::escape(std::string_view text) const {
  // Spaces are kept through the escaping and then written as the option says.
  const std::string escaped = percentEscaped(text, allowed_.inserting(" "));
  const std::string_view space =
      spaceEncoding_ == URLEncodedFormEncoder::SpaceEncoding::plusReplaced ? "+" : "%20";
  std::string out;
  out.reserve(escaped.size());
  for (const char c : escaped) {
    if (c == ' ') {
      out += space;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pneumatic
