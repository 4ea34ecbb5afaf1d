// Strict percent-decoding of URL text (RFC 3986 escapes). Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Replaces every "%XY" escape with its byte; other characters are copied as
// they are ('+' stays '+'). nullopt when a '%' is not followed by two hex
// digits. The result is raw bytes: callers that need text check its encoding.
std::optional<std::string> percentDecodeStrict(std::string_view text);

}  // namespace platform
