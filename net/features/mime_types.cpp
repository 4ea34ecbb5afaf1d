/*
 * Turns type-table text into a map from lower-cased extension to media type and answers lookups
 * from it. Parsing drops comments, splits a line into words and checks them before storing.
 * Lookups lower-case their argument in the same way, so both sides of the map agree on spelling.
 * The path-extension lookup goes through one table shared by the process and falls back to a
 * generic binary type.
 */
#include "net/features/mime_types.h"

#include "platform/system/file_io.h"

namespace pneumatic {
namespace {

constexpr const char* kSystemTable = "/etc/mime.types";
// Far above any real table; a longer file is not a type table.
constexpr std::size_t kMaximumTableSize = 4 * 1024 * 1024;

// '\r' counts as space, so a table with CRLF line ends parses without the CR sticking to the last
// extension.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 6838 restricted-name characters, which every real type and extension
// stays within; anything else (control bytes, quotes, slashes in extensions)
// is refused so that a broken table cannot inject odd text into part headers.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '#' || c == '$' || c == '&' || c == '-' || c == '^' || c == '_' || c == '.' ||
         c == '+';
}

// 127 is RFC 6838's length limit; the same check serves both halves of a type and the extensions.
bool isName(std::string_view text) {
  if (text.empty() || text.size() > 127) return false;
  for (const char c : text) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

// Splits at the first slash; a second one lands in the subtype, where isName refuses it, so
// "a/b/c" is no type.
bool isMediaType(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return isName(text.substr(0, slash)) && isName(text.substr(slash + 1));
}

}  // namespace

MimeTypeTable MimeTypeTable::parse(std::string_view text) {
  MimeTypeTable table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline, end is npos: substr takes the whole rest, and text then
    // becomes empty, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }

    std::string_view type;
    bool first = true;
    bool valid = true;
    while (valid) {
      std::size_t start = 0;
      while (start < line.size() && isSpace(line[start])) ++start;
      if (start == line.size()) break;
      std::size_t stop = start;
      while (stop < line.size() && !isSpace(line[stop])) ++stop;
      const std::string_view word = line.substr(start, stop - start);
      line = line.substr(stop);
      if (first) {
        // A bad first word ends the loop, so the line's extensions are dropped with it; a bad
        // extension further on is skipped alone.
        valid = isMediaType(word);
        type = word;
        first = false;
      } else if (isName(word)) {
        // try_emplace leaves an existing entry as it is, which is what makes the first listed type
        // win.
        table.types_.try_emplace(lowerCased(word), std::string(type));
      }
    }
  }
  return table;
}

std::optional<std::string> MimeTypeTable::preferredType(std::string_view extension) const {
  const auto found = types_.find(lowerCased(extension));
  if (found == types_.end()) return std::nullopt;
  return found->second;
}

const MimeTypeTable& systemMimeTypes() {
  // The outcome is kept even when the read fails, so a file that appears later is not noticed by a
  // running process.
  static const MimeTypeTable table = [] {
    const auto text = platform::system::readWholeFile(kSystemTable, kMaximumTableSize);
    if (!text) return MimeTypeTable();
    return MimeTypeTable::parse(*text);
  }();
  return table;
}

std::string mimeTypeForPathExtension(std::string_view extension) {
  if (auto type = systemMimeTypes().preferredType(extension)) return *std::move(type);
  return "application/octet-stream";
}

}  // namespace pneumatic
