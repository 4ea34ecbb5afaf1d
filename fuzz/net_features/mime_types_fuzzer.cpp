// Arbitrary text as a MIME-type table: parsing never crashes, and every type
// it yields for an extension is a well-formed "type/subtype" without spaces,
// quotes or control bytes (it ends up in a multipart part header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/features/mime_types.h"

namespace {

bool wellFormed(std::string_view type) {
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (const char c : type) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == ';') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = pneumatic::MimeTypeTable::parse(text);
  // Look up every word of the input, as extensions.
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (const auto type = table.preferredType(text.substr(start, end - start))) {
      if (!wellFormed(*type)) std::abort();
    }
    start = end + 1;
  }
  return 0;
}
