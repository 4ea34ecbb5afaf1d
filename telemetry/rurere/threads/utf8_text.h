// UTF-8 checks for texts that come from outside the SDK (thread names, image
// paths, symbol names): they must be valid before they reach JSON. Plain
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace rurere {

// True for well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace rurere
