// The value of a reply without a body, for requests whose answer carries
// nothing to decode (status 204, HEAD). Decoding it reads nothing; encoding it
// writes an empty keyed container (an empty JSON object).
#pragma once

#include <concepts>
#include <string>

#include "platform/coding/codable.h"

namespace pneumatic {

// Types that have a value standing for an empty body.
template <class T>
concept EmptyResponse = requires {
  { T::emptyValue() } -> std::convertible_to<T>;
};

struct Empty {
  static Empty emptyValue() { return {}; }
  static std::string typeName() { return "Empty"; }

  void encode(platform::coding::Encoder& encoder) const { encoder.container(); }
  static Empty decode(platform::coding::Decoder&) { return {}; }

  bool operator==(const Empty&) const = default;
};

}  // namespace pneumatic
