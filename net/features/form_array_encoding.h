// How the elements of an array are keyed in form-encoded text: "key[]",
// "key", "key[index]" or a caller's function. Shared by URLEncoding and
// URLEncodedFormEncoder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace pneumatic {

struct FormArrayEncoding {
  enum class Kind { brackets, noBrackets, indexInBrackets, custom };
  Kind kind = Kind::brackets;
  std::function<std::string(std::string_view key, std::size_t index)> custom;

  static FormArrayEncoding brackets() { return {}; }
  static FormArrayEncoding noBrackets() { return {Kind::noBrackets, {}}; }
  static FormArrayEncoding indexInBrackets() { return {Kind::indexInBrackets, {}}; }
  static FormArrayEncoding customized(std::function<std::string(std::string_view, std::size_t)> f) {
    return {Kind::custom, std::move(f)};
  }
  // The key of element `index` under `key`.
  std::string encode(std::string_view key, std::size_t index) const;
};

}  // namespace pneumatic
