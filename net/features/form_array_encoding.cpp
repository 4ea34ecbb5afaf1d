/*
 * Builds the key text for one array element by its kind; index matters only to the indexed and
 * custom forms, so "a" at index 2 gives "a[]", "a" or "a[2]".
 */
#include "net/features/form_array_encoding.h"

namespace pneumatic {

std::string FormArrayEncoding::encode(std::string_view key, std::size_t index) const {
  switch (kind) {
    case Kind::brackets:
      return std::string(key) + "[]";
    case Kind::noBrackets:
      return std::string(key);
    case Kind::indexInBrackets:
      return std::string(key) + "[" + std::to_string(index) + "]";
    case Kind::custom:
      return custom(key, index);
  }
  return std::string(key);
}

}  // namespace pneumatic
