/*
 * Cuts text into views and parses small pieces of it without locale or I/O. Trimming and line
 * splitting return views into the caller's text, so that text must outlive them; parseAssignment
 * copies its name and value into strings of their own. Parse failures come back as nullopt, never
 * as a partial result.
 */
#include "platform/system/text_util.h"

#include <charconv>

namespace platform::system::detail {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isNameStart(char c) {
  return isAsciiAlpha(c) || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || isAsciiDigit(c);
}

}  // namespace

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::pair<std::string, std::string>> parseAssignment(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The blank after the word matters: "exports=1" is an assignment to exports. The size test must
  // come before line[6] is read.
  if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
    line = trim(line.substr(6));
  }

  std::size_t i = 0;
  if (i >= line.size() || !isNameStart(line[i])) return std::nullopt;
  while (i < line.size() && isNameChar(line[i])) ++i;
  std::string name(line.substr(0, i));
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Blanks around '=' are accepted, unlike in a shell: "A = b" gives A and b, and "A=" gives an
  // empty value.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;

  std::string value;
  // Adjacent quoted and bare pieces join into one value, as in a shell: a"b c"'d' gives ab cd.
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        // Before any other character the backslash is kept, so "\n" in double quotes stays two
        // characters.
        if (q == '\\' && i < line.size()) {
          const char next = line[i];
          if (next == '\\' || next == '"' || next == '$' || next == '`') {
            value.push_back(next);
            ++i;
            continue;
          }
        }
        value.push_back(q);
      }
      if (!closed) return std::nullopt;
    } else if (c == '\'') {
      ++i;
      const auto end = line.find('\'', i);
      if (end == std::string_view::npos) return std::nullopt;
      value.append(line.substr(i, end - i));
      i = end + 1;
    } else if (c == '\\') {
      // A lone backslash at the end adds nothing; i then passes the end, which the loop test
      // allows.
      if (i + 1 < line.size()) value.push_back(line[i + 1]);
      i += 2;
    } else if (isSpace(c)) {
      // The value ends at unquoted whitespace; only a comment may follow.
      const auto rest = trim(line.substr(i));
      if (!rest.empty() && rest.front() != '#') return std::nullopt;
      break;
    } else {
      value.push_back(c);
      ++i;
    }
  }
  return std::make_pair(std::move(name), std::move(value));
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto* first = text.data();
  const auto* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  // from_chars takes no sign or leading space and reports overflow, so "+5", "5 " and
  // "18446744073709551616" all give nullopt.
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace platform::system::detail
