#include "app/analyzer/labelled_value_extractor.h"

#include <climits>
#include <stdexcept>

#include "app/icu_regex.h"
#include "app/unicode_text.h"

namespace pexamo {
namespace {

// The characters that ICU's "." does not match.
bool isLineTerminator(char16_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// True when the pattern fragment may match texts of different lengths, or in
// more than one way: then a match of the whole pattern may use another match
// of the label than a search for the label alone finds.
bool mayVaryInLength(std::string_view fragment) {
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    switch (fragment[i]) {
      case '\\':
        ++i;
        break;
      case '*':
      case '+':
      case '?':
      case '{':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::optional<IcuRegex> compileForText(std::string_view pattern, const std::u16string& text,
                                       std::int32_t stackLimitBytes, std::string* error) {
  auto regex = IcuRegex::compile(toUtf16(pattern), error);
  if (regex) {
    if (stackLimitBytes >= 0) regex->setStackLimit(stackLimitBytes);
    regex->setText(text);
  }
  return regex;
}

std::u16string groupText(const IcuRegex& regex, const std::u16string& text) {
  const auto range = regex.group(1);
  if (!range) return {};
  return text.substr(static_cast<std::size_t>(range->first),
                     static_cast<std::size_t>(range->second - range->first));
}

}  // namespace

std::string labelPattern(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 8);
  for (const char c : label) {
    if (c == ' ') {
      out.append("\\s");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

LabelledValueExtractor::LabelledValueExtractor(std::u16string text, std::int32_t stackLimitBytes)
    : text_(std::move(text)), stackLimitBytes_(stackLimitBytes) {
  if (text_.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
}

std::optional<std::u16string> LabelledValueExtractor::extractValue(
    std::string_view label, std::string_view terminator) const {
  const std::string head = labelPattern(label);
  const std::string tail = "(.*?)" + std::string(terminator);

  std::string error;
  auto whole = compileForText(head + tail, text_, stackLimitBytes_, &error);
  if (!whole) {
    printInvalidRegularExpression(error);
    return std::nullopt;
  }

  std::optional<IcuRegex> labelOnly;
  std::optional<IcuRegex> value;
  if (!mayVaryInLength(head)) {
    labelOnly = compileForText(head, text_, stackLimitBytes_, nullptr);
    value = compileForText(tail, text_, stackLimitBytes_, nullptr);
  }
  if (!labelOnly || !value) {
    if (!whole->find(0)) return std::nullopt;
    return groupText(*whole, text_);
  }

  // Each occurrence of the label, in order, until the value pattern matches
  // right after one. When it does not, "." stopped at the first line
  // terminator (or the end) at `lineEnd` without the terminator pattern
  // matching anywhere on the way; every later occurrence whose label ends
  // before `lineEnd` would look at a part of that same stretch, so the search
  // goes on from the first occurrence that can reach past it.
  const auto size = static_cast<std::int32_t>(text_.size());
  std::int32_t start = 0;
  while (start <= size && labelOnly->find(start)) {
    const auto match = labelOnly->group(0);
    if (!match) return std::nullopt;
    const auto [labelBegin, labelEnd] = *match;
    if (value->lookingAt(labelEnd)) return groupText(*value, text_);
    std::int32_t lineEnd = labelEnd;
    while (lineEnd < size && !isLineTerminator(text_[static_cast<std::size_t>(lineEnd)])) {
      ++lineEnd;
    }
    start = lineEnd - (labelEnd - labelBegin) + 1;
  }
  return std::nullopt;
}

}  // namespace pexamo
