// Files of the system and the user's settings that the platform layer reads:
// the input is a whole file (os-release, user-dirs.dirs), one line of it, and a
// kernel release or a UUID text. Besides not crashing, what is read back must
// be what the rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system/directories.h"
#include "platform/system/os_info.h"
#include "platform/system/text_util.h"
#include "platform/system/uuid_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace system = platform::system;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)system::parseOsRelease(text);
  const auto version = system::parseOperatingSystemVersion(text);
  check(system::parseOperatingSystemVersion(version.toString()) == version);

  static const std::filesystem::path home("/home/fuzz");
  for (const char* name : {"DOWNLOAD", "DESKTOP", "DOCUMENTS"}) {
    if (const auto directory = system::parseUserDirectory(text, name, home)) {
      check(directory->is_absolute());
    }
  }

  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    if (const auto assignment = system::detail::parseAssignment(line)) {
      check(!assignment->first.empty());
    }
    if (const auto number = system::detail::parseUnsigned(line)) {
      check(std::to_string(*number).size() <= line.size());
    }
    if (const auto uuid = system::parseUuidText(line)) {
      // The text written back reads to the same bytes.
      const auto again = system::parseUuidText(system::uuidText(*uuid));
      check(again && *again == *uuid);
    }
    start = end + 1;
  }
  return 0;
}
