// The tree that URL-encoded form encoding builds: text leaves, arrays in index
// order, and objects whose keys are unique and keep their first position.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/coding/coding_key.h"

namespace pneumatic {

struct URLEncodedFormComponent {
  enum class Kind { string, array, object };
  using Pair = std::pair<std::string, URLEncodedFormComponent>;

  Kind kind = Kind::object;
  std::string string;
  std::vector<URLEncodedFormComponent> array;
  std::vector<Pair> object;

  static URLEncodedFormComponent makeString(std::string text) {
    URLEncodedFormComponent c;
    c.kind = Kind::string;
    c.string = std::move(text);
    return c;
  }
  static URLEncodedFormComponent makeArray(std::vector<URLEncodedFormComponent> elements = {}) {
    URLEncodedFormComponent c;
    c.kind = Kind::array;
    c.array = std::move(elements);
    return c;
  }
  static URLEncodedFormComponent makeObject(std::vector<Pair> pairs = {}) {
    URLEncodedFormComponent c;
    c.kind = Kind::object;
    c.object = std::move(pairs);
    return c;
  }

  // string("a"), array([...]), object([("k", ...)]).
  std::string description() const;

  bool operator==(const URLEncodedFormComponent&) const = default;
};

// Places `value` at `path` below `current`: integer keys (non-negative)
// select array elements (an index past the end appends), other keys object
// members (a key already present keeps its position, taking the new value). A
// component of the other kind on the way is replaced.
void setAtPath(URLEncodedFormComponent& current, URLEncodedFormComponent value,
               std::span<const platform::coding::CodingKey> path);

}  // namespace pneumatic
