// Small text helpers shared by the parsers of this layer (os-release,
// user-dirs.dirs, /proc files). Internal to platform/system; pure functions,
// callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::system::detail {

// Removes leading and trailing ASCII whitespace.
std::string_view trim(std::string_view text);

// Splits on '\n'; a trailing '\r' is removed from each line.
std::vector<std::string_view> splitLines(std::string_view text);

// Parses one line of a shell-style assignment file: `NAME=value`, where the
// value may be double-quoted (with \\ \" \$ \` escapes), single-quoted, or bare
// (with backslash escapes). Blank lines, comments ('#') and malformed lines give
// nullopt. Nothing is expanded: "$HOME" stays literal text for the caller.
std::optional<std::pair<std::string, std::string>> parseAssignment(std::string_view line);

// Parses a decimal unsigned number that fills the whole text.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

bool isAsciiAlpha(char c);
bool isAsciiDigit(char c);
char asciiLower(char c);
char asciiUpper(char c);

}  // namespace platform::system::detail
