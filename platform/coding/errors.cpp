/*
 * Turns coding errors into one line of text: each description picks a lead phrase, then
 * withContext appends the coding path, the detail if there is one, and the underlying error's own
 * description in parentheses.
 */
#include "platform/coding/errors.h"

namespace platform::coding {

std::string pathText(const CodingPath& path) {
  if (path.empty()) return "<root>";
  std::string out;
  for (const auto& key : path) {
    // An index attaches without a dot, so the keys items, 2 and name give "items[2].name"; a path
    // that starts with an index begins with the bracket.
    if (key.intValue) {
      out += "[" + std::to_string(*key.intValue) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += key.stringValue;
    }
  }
  return out;
}

namespace {
std::string withContext(std::string head, const ErrorContext& context) {
  head += " at " + pathText(context.codingPath);
  if (!context.debugDescription.empty()) head += ": " + context.debugDescription;
  if (context.underlyingError) head += " (" + context.underlyingError->description() + ")";
  return head;
}
}  // namespace

std::string EncodingError::description() const {
  return withContext("Invalid value of type " + typeName_, context_);
}

std::string DecodingError::description() const {
  switch (kind_) {
    case Kind::typeMismatch:
      return withContext("Type mismatch for " + typeName_, context_);
    case Kind::valueNotFound:
      return withContext("Value of type " + typeName_ + " not found", context_);
    case Kind::keyNotFound:
      // The key may be unset, and then the quotes stay empty.
      return withContext("Key \"" + (key_ ? key_->stringValue : std::string()) + "\" not found",
                         context_);
    case Kind::dataCorrupted:
      return withContext("Data corrupted", context_);
  }
  return "Decoding error";
}

}  // namespace platform::coding
