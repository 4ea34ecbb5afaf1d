// The query texts of the browser sign-in: percent-encoding a whole query
// with the characters a URL query allows, and finding an item in one. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::auth {

// Letters, digits and the query's punctuation ("-._~!$&'()*+,;=:@/?") stay;
// every other byte becomes %XX (upper-case hexadecimal).
std::string percentEncodeQuery(std::string_view text);

// The percent-decoded value of the first item named exactly `name` in a
// percent-encoded query (without '?'); '+' stays '+'. None when there is no
// such item, when it has no '=' (no value), or when an escape is malformed.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

}  // namespace varnel::auth
