/*
 * Rewrites identifier keys between capital-marked and separator-marked words. Both conversions cut
 * the key into string_view slices, then build the result from lower-cased copies, so the caller's
 * text must stay alive only during the call. The case helpers compare against ASCII ranges, which
 * keeps results independent of the locale.
 */
#include "platform/coding/key_case.h"

#include <vector>

namespace platform::coding {
namespace {
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
char toLower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
char toUpper(char c) {
  return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = toLower(c);
  return out;
}

std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = toUpper(c);
  return out;
}

std::string convertToSnakeCase(std::string_view key, char separator) {
  if (key.empty()) return {};
  std::vector<std::string_view> words;
  std::size_t wordStart = 0;
  // Starting at 1 keeps a leading capital from cutting off an empty first word.
  std::size_t search = 1;
  const auto find = [&](std::size_t from, bool (*test)(char)) {
    for (std::size_t i = from; i < key.size(); ++i) {
      if (test(key[i])) return i;
    }
    return std::string_view::npos;
  };
  while (true) {
    const std::size_t upper = find(search, isUpper);
    if (upper == std::string_view::npos) break;
    words.push_back(key.substr(wordStart, upper - wordStart));
    const std::size_t lower = find(upper, isLower);
    if (lower == std::string_view::npos) {
      wordStart = upper;
      break;
    }
    if (lower == upper + 1) {
      wordStart = upper;
    } else {
      // In "myURLProperty" upper is 2 and lower is 6, so "URL" is pushed and the next word starts
      // at 5, the "P".
      words.push_back(key.substr(upper, lower - 1 - upper));
      wordStart = lower - 1;
    }
    search = lower + 1;
  }
  words.push_back(key.substr(wordStart));
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += asciiLowercased(words[i]);
  }
  return out;
}

std::string convertFromSnakeCase(std::string_view key) {
  if (key.empty()) return {};
  const auto first = key.find_first_not_of('_');
  // A key of underscores alone returns here, so parts below has at least one entry.
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view middle = key.substr(first, last - first + 1);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos <= middle.size();) {
    const auto next = middle.find('_', pos);
    const auto end = next == std::string_view::npos ? middle.size() : next;
    // Skipping empty pieces collapses doubled underscores and makes word[0] below valid.
    if (end > pos) parts.push_back(middle.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string out(key.substr(0, first));
  // A single word keeps its capitals: "_userID" stays as it is, while "_user_ID" becomes
  // "_userId".
  if (parts.size() == 1) {
    out += middle;
  } else {
    out += asciiLowercased(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string word = asciiLowercased(parts[i]);
      word[0] = toUpper(word[0]);
      out += word;
    }
  }
  out += key.substr(last + 1);
  return out;
}

}  // namespace platform::coding
