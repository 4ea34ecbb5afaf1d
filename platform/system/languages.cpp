/*
 * Turns POSIX locale names from the environment into language tags and locale identifiers. Both
 * forms pass through joinedLocale, which strips codeset and modifier, checks the subtags, fixes
 * their case and joins them with the wanted separator. The messages locale supplies the current
 * identifier and also decides whether LANGUAGE counts. A mutex-guarded override takes precedence
 * in the currentLocaleIdentifier overload without arguments; preferredLanguages does not consult
 * it.
 */
#include "platform/system/languages.h"

#include <algorithm>
#include <mutex>

#include "platform/system/text_util.h"

namespace platform::system {
namespace {

using detail::asciiLower;
using detail::asciiUpper;
using detail::isAsciiAlpha;
using detail::isAsciiDigit;

// "de_DE.UTF-8@euro" -> "de_DE"; nullopt for C/POSIX and empty names.
std::optional<std::string_view> baseLocaleName(std::string_view name) {
  name = detail::trim(name);
  // Cutting before the comparison makes "C.UTF-8" count as "C".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  return name;
}

// Splits on '_' or '-' and checks every subtag: 1 to 8 ASCII letters or digits,
// the first one 2 to 8 letters.
std::optional<std::vector<std::string>> subtagsOf(std::string_view name) {
  std::vector<std::string> subtags;
  std::size_t start = 0;
  while (true) {
    const auto end = name.find_first_of("_-", start);
    const auto part = name.substr(start, end == std::string_view::npos ? end : end - start);
    // Doubled or trailing separators produce an empty part, so "de__DE" and "de_" are rejected as
    // a whole.
    if (part.empty() || part.size() > 8) return std::nullopt;
    for (const char c : part) {
      if (!isAsciiAlpha(c) && !isAsciiDigit(c)) return std::nullopt;
    }
    subtags.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto& language = subtags.front();
  if (language.size() < 2 || !std::all_of(language.begin(), language.end(), isAsciiAlpha)) {
    return std::nullopt;
  }
  return subtags;
}

// Canonical case: language lower, script title, region upper, the rest lower.
void canonicalizeCase(std::vector<std::string>& subtags) {
  for (std::size_t i = 0; i < subtags.size(); ++i) {
    auto& s = subtags[i];
    // Lowering everything first means title case needs only its first letter raised: "ZH_hANT_tw"
    // becomes "zh", "Hant", "TW". Subtags with digits, such as "419", stay in lower case.
    std::transform(s.begin(), s.end(), s.begin(), asciiLower);
    if (i == 0) continue;
    const bool alpha = std::all_of(s.begin(), s.end(), isAsciiAlpha);
    if (alpha && s.size() == 2) {
      std::transform(s.begin(), s.end(), s.begin(), asciiUpper);
    } else if (alpha && s.size() == 4) {
      s[0] = asciiUpper(s[0]);
    }
  }
}

std::optional<std::string> joinedLocale(std::string_view posixName, char separator) {
  const auto base = baseLocaleName(posixName);
  if (!base) return std::nullopt;
  auto subtags = subtagsOf(*base);
  if (!subtags) return std::nullopt;
  canonicalizeCase(*subtags);
  std::string joined;
  for (const auto& s : *subtags) {
    if (!joined.empty()) joined.push_back(separator);
    joined += s;
  }
  return joined;
}

}  // namespace

std::optional<std::string> languageTagFromPosixLocale(std::string_view posixName) {
  return joinedLocale(posixName, '-');
}

std::optional<std::string> localeIdentifierFromPosixLocale(std::string_view posixName) {
  return joinedLocale(posixName, '_');
}

std::optional<std::string> messagesLocaleName(const EnvironmentLookup& env) {
  for (const auto* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first non-empty variable wins even if its value is C or malformed; LC_ALL=C therefore
    // hides LANG=de_DE.
    if (auto value = nonEmptyVariable(env, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> preferredLanguages(const EnvironmentLookup& env) {
  std::vector<std::string> tags;
  const auto add = [&tags](std::string_view posixName) {
    auto tag = languageTagFromPosixLocale(posixName);
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) {
      tags.push_back(std::move(*tag));
    }
  };

  const auto messages = messagesLocaleName(env);
  // Only an unset, empty, C or POSIX base counts here. A malformed name such as "x" still lets
  // LANGUAGE take effect, although add() later drops the name itself.
  const bool messagesIsC = !messages || !baseLocaleName(*messages);
  if (!messagesIsC) {
    if (const auto language = nonEmptyVariable(env, "LANGUAGE")) {
      std::string_view list = *language;
      // With LANGUAGE "de_AT:de::en" and messages locale "en_US.UTF-8" the list becomes de-AT, de,
      // en, en-US. The empty entry yields no tag, and find returning npos marks the last entry.
      while (true) {
        const auto end = list.find(':');
        add(list.substr(0, end));
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
      }
    }
    add(*messages);
  }
  if (tags.empty()) tags.emplace_back(kFallbackLanguageTag);
  return tags;
}

namespace {

struct LocaleOverride {
  std::mutex mutex;
  std::optional<std::string> identifier;
};

LocaleOverride& localeOverride() {
  // Never destroyed: read from any thread until the process ends.
  static auto* const state = new LocaleOverride;
  return *state;
}

}  // namespace

std::string currentLocaleIdentifier() {
  {
    // The override is copied while the lock is held, and the inner block releases the lock before
    // the environment is read.
    auto& state = localeOverride();
    const std::lock_guard lock(state.mutex);
    if (state.identifier) return *state.identifier;
  }
  return currentLocaleIdentifier(processEnvironment());
}

void setCurrentLocaleIdentifier(std::optional<std::string> identifier) {
  auto& state = localeOverride();
  const std::lock_guard lock(state.mutex);
  state.identifier = std::move(identifier);
}

std::string currentLocaleIdentifier(const EnvironmentLookup& env) {
  if (const auto messages = messagesLocaleName(env)) {
    // A malformed messages locale leads straight to the POSIX identifier; variables of lower rank
    // are not tried.
    if (auto identifier = localeIdentifierFromPosixLocale(*messages)) return std::move(*identifier);
  }
  return std::string(kPosixLocaleIdentifier);
}

}  // namespace platform::system
