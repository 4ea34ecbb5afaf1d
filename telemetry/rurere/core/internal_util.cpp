/*
 * Gathers text splitting and joining, typed dictionary lookups, file reading and the current date
 * behind short calls. None of them keeps state of its own.
 */
#include "telemetry/rurere/core/internal_util.h"

#include <limits>

#include "platform/system/file_io.h"
#include "telemetry/rurere/container/dependency_container.h"

namespace rurere::detail {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    // Without a further separator npos serves as the length, which takes the rest of the text. So
    // "a," gives "a" and an empty piece, and an empty text gives one empty piece.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

const std::string* stringAt(const platform::ValueDictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  // The pointer leads into the dictionary's own value, so use it before that entry changes or goes
  // away.
  return value == nullptr ? nullptr : value->string();
}

std::optional<std::string> copyStringAt(const platform::ValueDictionary& dict,
                                        std::string_view key) {
  const auto* text = stringAt(dict, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  // The largest possible limit, so no file is refused for its size.
  return platform::system::readWholeFile(path, std::numeric_limits<std::size_t>::max());
}

RurereDate now() {
  return RurereDependencyContainer::sharedInstance()->dateProvider()->date();
}

}  // namespace rurere::detail
