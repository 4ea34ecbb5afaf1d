// A set of ASCII characters that may stand unescaped in a URL query, and the
// percent-escaping done against it.
//
// Escaping works on bytes: every byte outside the set (all bytes of multi-byte
// UTF-8 characters, and bytes that are not valid UTF-8 at all) is written as
// "%" and two upper-case hexadecimal digits. Nothing is ever passed through
// unescaped because it "cannot be encoded". Immutable values; any thread.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

namespace pneumatic {

class CharacterSet final {
 public:
  CharacterSet() = default;
  explicit CharacterSet(std::string_view characters) { insert(characters); }

  // Letters, digits and "-._~!$&'()*+,;=:@/?" (RFC 3986 query characters).
  static const CharacterSet& urlQueryAllowed();

  bool contains(char c) const {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 128 && members_.test(byte);
  }
  CharacterSet& insert(std::string_view characters);
  CharacterSet& remove(std::string_view characters);
  CharacterSet inserting(std::string_view characters) const {
    CharacterSet copy = *this;
    copy.insert(characters);
    return copy;
  }
  CharacterSet removing(std::string_view characters) const {
    CharacterSet copy = *this;
    copy.remove(characters);
    return copy;
  }

  bool operator==(const CharacterSet&) const = default;

 private:
  std::bitset<128> members_;
};

// Percent-escapes every byte of `text` outside `allowed`.
std::string percentEscaped(std::string_view text, const CharacterSet& allowed);

}  // namespace pneumatic
