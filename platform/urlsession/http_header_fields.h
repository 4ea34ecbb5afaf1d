// An ordered list of HTTP header fields whose names compare case-insensitively.
//
// Names keep the spelling under which they were first set; setting a name again
// replaces the value in place, adding a value joins it with ", " as HTTP allows
// for repeated fields. A plain value type; not synchronised.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string lowercased(std::string_view text);
// The text without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trimHTTPWhitespace(std::string_view text);

// True for a field name that is an HTTP token (RFC 9110), the only names that
// can be sent without changing the meaning of the message.
bool isHTTPToken(std::string_view text);
// True when a header value holds no CR, LF or NUL (which would split or end
// the header and let outside text inject fields of its own).
bool isSafeHeaderValue(std::string_view text);

class HTTPHeaderFields final {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Field> fields);
  // Fields as received, in order, repeated names joined as add() joins them.
  // The strings are taken over, not copied.
  static HTTPHeaderFields joining(std::vector<Field> fields);

  // The value of the named field, or none.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces the field's value (keeping its position), or appends it.
  void set(std::string_view name, std::string value);
  // Appends the value to an existing field with ", ", or adds the field.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::map<std::string, std::string> dictionary() const;
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  // The fields in order; equality ignores the case of names.
  bool operator==(const HTTPHeaderFields& other) const;

 private:
  std::vector<Field>::iterator find(std::string_view name);
  std::vector<Field>::const_iterator find(std::string_view name) const;

  std::vector<Field> fields_;
};

}  // namespace platform
