// Arbitrary text as a Content-Type or Content-Disposition value: parameter
// parsing never crashes, and the file name a response suggests from it is
// always one safe name (no path, no control bytes, no leading dot, at most
// 255 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/urlsession/url_response.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSafeName(const std::string& name) {
  check(!name.empty() && name.size() <= 255);
  check(name.front() != '.');
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7f && c != '/' && c != '\\');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::parseHeaderValueParameters(text);
  for (const auto& [name, value] : parsed.parameters) {
    for (const char c : name) check(c < 'A' || c > 'Z');
  }
  if (auto name = platform::safeFileName(text)) checkSafeName(*name);

  static const auto url = *platform::URL::parse("https://files.example/dir/");
  const platform::HTTPURLResponse response(
      url, 200, "HTTP/1.1",
      std::vector<platform::HTTPHeaderFields::Field>{{"Content-Disposition", text},
                                                     {"Content-Type", text}});
  checkSafeName(response.suggestedFilename());
  (void)response.mimeType();
  (void)response.textEncodingName();
  return 0;
}
