/*
 * Escapes a whole query for a URL and looks up one item in an escaped query. The two directions
 * are independent: encoding leaves the separators '&' and '=' as they are, so it cannot protect a
 * separator inside a value. Text that is already escaped gets escaped again, "%20" becoming
 * "%2520".
 */
#include "auth/url_query.h"

#include <array>

#include "platform/foundation/percent_decoding.h"

namespace varnel::auth {
namespace {

bool isQueryAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=:@/?";
  return kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> percentDecode(std::string_view text) {
  return platform::percentDecodeStrict(text);
}

}  // namespace

std::string percentEncodeQuery(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be signed, and a negative value would index outside kHex. Byte 0xC3 gives
    // 12 and 3, hence "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (isQueryAllowed(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  if (query.empty()) return std::nullopt;
  std::string_view rest = query;
  while (true) {
    const std::size_t end = rest.find('&');
    const std::string_view item = rest.substr(0, end);
    const std::size_t equals = item.find('=');
    // Names are compared after decoding, so "%63ode=1" matches "code". An item whose name has a
    // malformed escape is skipped, while a malformed value ends the search.
    const std::optional<std::string> itemName = percentDecode(item.substr(0, equals));
    if (itemName && *itemName == name) {
      // The first match decides: "code&code=1" yields none, and "code=" yields an empty string.
      if (equals == std::string_view::npos) return std::nullopt;
      return percentDecode(item.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace varnel::auth
