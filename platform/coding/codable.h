// How types become encodable and decodable.
//
// A type T takes part in the structured-encoding interface in one of two ways:
//   - members: `void encode(Encoder&) const` and `static T decode(Decoder&)`;
//   - a specialisation of Coding<T> with `static void encode(const T&, Encoder&)`
//     and `static T decode(Decoder&)` (and optionally `static std::string typeName()`).
// Built in: bool, integers, floating point, std::string (and text views for
// encoding), std::optional (nil), std::nullptr_t, Date, Data (byte vectors),
// std::vector, std::map and std::unordered_map with text or integer keys.
// nlohmann::json values are in json_value.h.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coding/decoder.h"
#include "platform/coding/encoder.h"

namespace platform::coding {

namespace detail {
template <class T>
concept MemberEncodable = requires(const T& value, Encoder& encoder) {
  value.encode(encoder);
};
// The return type must be exactly T, by value: a static decode that returns a reference or a
// convertible type does not count, and decodeValue then tries the next form.
template <class T>
concept MemberDecodable = requires(Decoder& decoder) {
  { T::decode(decoder) } -> std::same_as<T>;
};
template <class T>
concept TraitEncodable = requires(const T& value, Encoder& encoder) {
  Coding<T>::encode(value, encoder);
};
template <class T>
concept TraitDecodable = requires(Decoder& decoder) {
  { Coding<T>::decode(decoder) } -> std::same_as<T>;
};
// Consulted last by encodeValue and decodeValue; these types go straight through a single-value
// container instead of supplying coding functions of their own.
template <class T>
concept Primitive = std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T> ||
    StringLike<T> || std::is_same_v<T, Date> || std::is_same_v<T, Data> ||
    std::is_same_v<T, std::nullptr_t> || IsOptional<T>::value;
}  // namespace detail

// Picks the form at compile time, on the type without const or reference. The order matters: a
// type with both a member encode and a Coding specialisation uses the member.
template <class T>
void encodeValue(const T& value, Encoder& encoder) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::MemberEncodable<U>) {
    value.encode(encoder);
  } else if constexpr (detail::TraitEncodable<U>) {
    Coding<U>::encode(value, encoder);
  } else if constexpr (detail::Primitive<U>) {
    encoder.singleValueContainer().encode(value);
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated for a type
    // that matched no form above, not whenever the header is included.
    static_assert(sizeof(U) == 0, "type is not encodable: add encode(Encoder&) or Coding<T>");
  }
}

// Tests the forms in the same order as encodeValue, but independently: a type with only a member
// encode and a Coding<T>::decode is written by one and read by the other.
template <class T>
T decodeValue(Decoder& decoder) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::MemberDecodable<U>) {
    return U::decode(decoder);
  } else if constexpr (detail::TraitDecodable<U>) {
    return Coding<U>::decode(decoder);
  } else if constexpr (detail::Primitive<U>) {
    return decoder.singleValueContainer().decode<U>();
  } else {
    static_assert(sizeof(U) == 0,
                  "type is not decodable: add static decode(Decoder&) or Coding<T>");
  }
}

// Lists (byte vectors are Data, a primitive).
template <class T, class A>
requires(!std::is_same_v<T, std::uint8_t>) struct Coding<std::vector<T, A>> {
  // The container is requested before the loop, so an empty list still asks the encoder for one.
  static void encode(const std::vector<T, A>& values, Encoder& encoder) {
    auto container = encoder.unkeyedContainer();
    for (const auto& value : values) container.encode(value);
  }
  static std::vector<T, A> decode(Decoder& decoder) {
    auto container = decoder.unkeyedContainer();
    std::vector<T, A> out;
    // The count only sizes the allocation and may be absent; isAtEnd() alone decides when the loop
    // stops.
    if (auto count = container.count()) out.reserve(*count);
    while (!container.isAtEnd()) out.push_back(container.decode<T>());
    return out;
  }
  static std::string typeName() { return "Array<" + coding::typeName<T>() + ">"; }
};

namespace detail {
// Shared by the ordered and unordered map specialisations below, which inherit these static
// functions so that the trait concepts find them.
template <class Map>
struct MapCoding {
  using Key = typename Map::key_type;
  using Mapped = typename Map::mapped_type;

  // An integer key 7 becomes a key with text "7" and intValue 7; a string key has text only.
  static CodingKey keyOf(const Key& key) {
    if constexpr (Integer<Key>) {
      return CodingKey::index(static_cast<std::int64_t>(key));
    } else {
      return CodingKey(std::string(key));
    }
  }

  static void encode(const Map& values, Encoder& encoder) {
    auto container = encoder.container();
    for (const auto& [key, value] : values) container.encode(value, keyOf(key));
  }

  // Reads integer keys back from their text, not from intValue. One key that does not parse fails
  // the whole map.
  static Map decode(Decoder& decoder) {
    auto container = decoder.container();
    Map out;
    for (const auto& key : container.allKeys()) {
      if constexpr (Integer<Key>) {
        std::int64_t number = 0;
        const auto& text = key.stringValue;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text must be a number that fits Key: "12" passes, "12a" stops before the end,
        // an empty text sets ec, and "300" is out of range for an 8-bit key.
        if (ec != std::errc() || ptr != text.data() + text.size() || !std::in_range<Key>(number)) {
          throw DecodingError::typeMismatch(
              coding::typeName<Key>(),
              {container.codingPath(), "Expected an integer key but found text instead.", {}});
        }
        // emplace keeps the first entry when two texts give the same number, such as "7" and "07";
        // the later value is still decoded, so it can still throw.
        out.emplace(static_cast<Key>(number), container.decode<Mapped>(key));
      } else {
        out.emplace(key.stringValue, container.decode<Mapped>(key));
      }
    }
    return out;
  }
  // Names the value type only, so maps that differ just in key type share a name.
  static std::string typeName() { return "Dictionary<" + coding::typeName<Mapped>() + ">"; }
};
}  // namespace detail

template <class K, class V, class C, class A>
requires(std::is_same_v<K, std::string> || detail::Integer<K>) struct Coding<std::map<K, V, C, A>>
    : detail::MapCoding<std::map<K, V, C, A>> {
};

// Entries reach the container in the map's unspecified iteration order, whereas std::map passes
// them sorted by its comparator.
template <class K, class V, class H, class E, class A>
requires(std::is_same_v<K, std::string> ||
         detail::Integer<K>) struct Coding<std::unordered_map<K, V, H, E, A>>
    : detail::MapCoding<std::unordered_map<K, V, H, E, A>> {
};

}  // namespace platform::coding
