// The update feed document (a server's reply) and the text handed over by a
// second launch through the hand-off socket. An accepted feed names a valid
// version and an https page (in any letter case); an accepted hand-off text is clean UTF-8 and
// empty or an absolute URL.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update_feed.h"
#include "app/url_handoff.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  pexamo::UpdateFeedError error{};
  if (const auto entry = pexamo::parseUpdateFeed(text, &error)) {
    check(pexamo::parseVersion(entry->version).has_value());
    // The scheme is case-insensitive.
    std::string scheme = entry->downloadPage.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(scheme == "https://");
    check(pexamo::compareVersions(entry->version, entry->version) == 0);
  }
  if (pexamo::parseVersion(text)) {
    check(pexamo::compareVersions(text, text) == 0);
    check(pexamo::compareVersions(text, "not a version") > 0);
  }
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const auto a = text.substr(0, cut);
    const auto b = text.substr(cut + 1);
    check((pexamo::compareVersions(a, b) > 0) == (pexamo::compareVersions(b, a) < 0));
  }
  (void)pexamo::isUsableUpdateFeedURL(text);

  if (pexamo::isAcceptableHandoffText(text) && !text.empty()) {
    check(text.find(':') != std::string_view::npos);
    for (const char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  return 0;
}
