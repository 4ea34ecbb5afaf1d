/*
 * Copies bytes into a heap buffer one larger than the text and closes it with a zero. Every
 * factory ends in the one constructor, which takes the length as given, so zeros inside the data
 * are kept.
 */
#include "telemetry/rurere_crash/recording/tools/c_string.h"

#include <cstring>

namespace rurere {

RurereCrashCString::RurereCrashCString(const char* bytes, std::size_t length)
    : length_(length), bytes_(std::make_unique<char[]>(length + 1)) {
  // A null pointer comes in with length 0 (stringWithCString maps it so), and memcpy must not be
  // given null even for no bytes.
  if (length > 0) std::memcpy(bytes_.get(), bytes, length);
  bytes_[length] = '\0';
}

std::shared_ptr<RurereCrashCString> RurereCrashCString::stringWithString(std::string_view text) {
  return std::make_shared<RurereCrashCString>(text.data(), text.size());
}

std::shared_ptr<RurereCrashCString> RurereCrashCString::stringWithCString(const char* text) {
  return std::make_shared<RurereCrashCString>(text, text == nullptr ? 0 : std::strlen(text));
}

std::shared_ptr<RurereCrashCString> RurereCrashCString::stringWithData(
    const std::vector<std::uint8_t>& data) {
  return std::make_shared<RurereCrashCString>(reinterpret_cast<const char*>(data.data()),
                                              data.size());
}

std::shared_ptr<RurereCrashCString> RurereCrashCString::stringWithData(const char* bytes,
                                                                       std::size_t length) {
  return std::make_shared<RurereCrashCString>(bytes, length);
}

}  // namespace rurere
