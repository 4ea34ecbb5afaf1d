// Filename extensions to MIME types, from a table in the format of
// /etc/mime.types: one media type per line followed by zero or more
// extensions, '#' starting a comment.
//
// MimeTypeTable is an immutable value once parsed and may be read from any
// thread. systemMimeTypes() reads /etc/mime.types once per process, on first
// use, under a once-only initialisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pneumatic {

class MimeTypeTable final {
 public:
  MimeTypeTable() = default;

  // Reads table text. Lines that are not a well-formed "type/subtype" followed
  // by extensions are skipped; when several types list one extension, the
  // first one in the text is the preferred type. Never throws for bad input.
  static MimeTypeTable parse(std::string_view text);

  // The preferred type for an extension (without the dot, any letter case),
  // or none when the table does not list it.
  std::optional<std::string> preferredType(std::string_view extension) const;

  std::size_t size() const { return types_.size(); }

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension -> type
};

// The table of /etc/mime.types, read once; empty when the file is missing or
// unreadable.
const MimeTypeTable& systemMimeTypes();

// The MIME type for a filename extension: the system table's preferred type,
// else "application/octet-stream".
std::string mimeTypeForPathExtension(std::string_view extension);

}  // namespace pneumatic
