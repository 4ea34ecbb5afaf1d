// Texts the HTTP library parses (URL parts, MIME types of replies, UUIDs,
// address literals, reply bytes decoded as UTF-8) and the multipart form body
// it writes from names, file names and types it is given. The input is split
// at NUL bytes; the first piece goes to every parser. No name, file name or
// type may start a line of the body: that would let it forge headers or parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/core/pn_error.h"
#include "net/core/url_convertible.h"
#include "net/core/utf8_text.h"
#include "net/core/uuid.h"
#include "net/features/multipart_form_data.h"
#include "net/features/network_reachability_routes.h"
#include "net/features/validation.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> pieces(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= data.size() && out.size() < 16) {
    const auto end = data.find('\0', start);
    out.emplace_back(data.substr(start, end == std::string_view::npos ? data.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto texts = pieces(input);
  const std::string& text = texts[0];

  if (const auto components = pneumatic::URLComponents::parse(text)) {
    (void)components->scheme();
    (void)components->host();
    (void)components->percentEncodedPath();
    (void)components->percentEncodedQuery();
  }
  if (const auto type = pneumatic::MIMEType::parse(text)) {
    (void)type->matches(*type);
  }
  if (const auto uuid = pneumatic::UUID::parse(text)) {
    const auto again = pneumatic::UUID::parse(uuid->uuidString());
    check(again && again->uuidString() == uuid->uuidString());
  }
  (void)pneumatic::reachability::RouteTarget::parseLiteral(text);
  (void)pneumatic::decodeUTF8Replacing(input);

  // name, file name, MIME type, repeated. The body holds exactly one
  // delimiter line per part plus the closing one: no name, file name or type
  // can start a line of its own.
  const std::string boundary = "pneumatic.boundary.0123456789abcdef";
  pneumatic::MultipartFormData form(platform::FileManager::defaultManager(), boundary);
  std::size_t parts = 0;
  for (std::size_t i = 1; i < texts.size(); i += 3) {
    const std::optional<std::string> fileName =
        i + 1 < texts.size() ? std::optional<std::string>(texts[i + 1]) : std::nullopt;
    const std::optional<std::string> mimeType =
        i + 2 < texts.size() ? std::optional<std::string>(texts[i + 2]) : std::nullopt;
    form.appendData({'D', 'A', 'T', 'A'}, texts[i], fileName, mimeType);
    ++parts;
  }
  try {
    const auto body = form.encode();
    const std::string_view written(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string delimiter = "--" + boundary;
    std::size_t lines = 0;
    for (auto at = written.find(delimiter); at != std::string_view::npos;
         at = written.find(delimiter, at + 1)) {
      if (at == 0 || (at >= 2 && written.substr(at - 2, 2) == "\r\n")) ++lines;
    }
    check(parts == 0 || lines == parts + 1);
  } catch (const pneumatic::PNError&) {
  }
  return 0;
}
