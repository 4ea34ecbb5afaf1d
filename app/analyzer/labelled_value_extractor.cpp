#include "app/analyzer/labelled_value_extractor.h"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "app/analyzer/bounded_find.h"
#include "app/icu_regex.h"
#include "app/unicode_text.h"

namespace pexamo {
namespace {

// How far a value is scanned between two questions to the StopCheck: a
// value may run over a whole log without a line break.
constexpr std::size_t kScanBytesPerStopCheck = std::size_t{1} << 20;

// The characters that ICU's "." does not match.
bool isLineTerminator(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isLineTerminator16(char16_t c) {
  return isLineTerminator(c);
}

// The code point at `at` and the position after it, read as ICU's UTF-8
// conversion reads it: an ill-formed subsequence is one U+FFFD.
struct Decoded {
  char32_t c;
  std::size_t next;
};
Decoded decodeAt(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {byte, at + 1};
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  return {c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

// One element of a literal pattern: a blank of the label (one white-space
// character) or a run of literal bytes.
struct Piece {
  bool blank = false;
  std::string bytes;
};

bool isRegexMeta(char c) {
  return std::string_view("[](){}.*+?^$|\\").find(c) != std::string_view::npos;
}

// `fragment` as literal pieces; blanks are white-space pieces when
// `blanksMatchWhiteSpace`, literal otherwise. nullopt when anything in it is
// more than a literal character (an escape other than of punctuation, or an
// unescaped metacharacter): ICU must read it.
std::optional<std::vector<Piece>> literalPieces(std::string_view fragment,
                                                bool blanksMatchWhiteSpace) {
  std::vector<Piece> pieces;
  const auto literal = [&](char c) {
    if (pieces.empty() || pieces.back().blank) pieces.emplace_back();
    pieces.back().bytes.push_back(c);
  };
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    const char c = fragment[i];
    if (c == ' ' && blanksMatchWhiteSpace) {
      pieces.push_back(Piece{true, {}});
    } else if (c == '\\') {
      if (i + 1 >= fragment.size()) return std::nullopt;
      const char escaped = fragment[++i];
      const auto byte = static_cast<unsigned char>(escaped);
      const bool punctuation = byte < 0x80 && byte > 0x20 && !(escaped >= '0' && escaped <= '9') &&
                               !(escaped >= 'a' && escaped <= 'z') &&
                               !(escaped >= 'A' && escaped <= 'Z');
      if (!punctuation) return std::nullopt;
      literal(escaped);
    } else if (isRegexMeta(c)) {
      return std::nullopt;
    } else {
      literal(c);
    }
  }
  return pieces;
}

// The end of the label's match starting at `at`, or nullopt.
std::optional<std::size_t> labelEndAt(std::string_view text, std::size_t at,
                                      const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    if (piece.blank) {
      if (at >= text.size()) return std::nullopt;
      const Decoded decoded = decodeAt(text, at);
      if (!isRegexWhiteSpace(decoded.c)) return std::nullopt;
      at = decoded.next;
    } else {
      if (text.size() - at < piece.bytes.size() ||
          text.compare(at, piece.bytes.size(), piece.bytes) != 0) {
        return std::nullopt;
      }
      at += piece.bytes.size();
    }
  }
  return at;
}

// Values are handed out as valid UTF-8, as the conversion to UTF-16 and back
// made them.
std::string valueText(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return toUtf8(toUtf16(bytes));
  }
  return std::string(bytes);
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

}  // namespace

bool isRegexWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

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

LabelledValueExtractor::LabelledValueExtractor(std::string_view text, std::int32_t stackLimitBytes,
                                               const StopCheck* stop)
    : text_(text), stackLimitBytes_(stackLimitBytes), stop_(stop) {
  if (text_.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
}

std::optional<std::string> LabelledValueExtractor::extractValue(std::string_view label,
                                                                std::string_view terminator) const {
  const auto labelPieces = literalPieces(label, true);
  const auto terminatorPieces = literalPieces(terminator, false);
  if (!labelPieces || labelPieces->empty() || labelPieces->front().blank || !terminatorPieces) {
    return extractWithIcu(label, terminator);
  }
  const std::string& anchor = labelPieces->front().bytes;
  const std::string terminatorBytes =
      terminatorPieces->empty() ? std::string() : terminatorPieces->front().bytes;

  // The stretch [failedFrom, failedLineEnd] that an earlier occurrence's value
  // scanned without meeting the terminator before a line terminator (or the
  // end) at failedLineEnd.
  std::size_t failedFrom = 1;
  std::size_t failedLineEnd = 0;
  const std::size_t size = text_.size();
  std::size_t from = 0;
  while (from + anchor.size() <= size) {
    const std::size_t at = findFrom(text_, from, anchor, stop_);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    const auto labelEnd = labelEndAt(text_, at, *labelPieces);
    if (!labelEnd) continue;
    // A value that starts inside the stretch already scanned sees a part of
    // it: no terminator, then the same line end. Starting right after an
    // ASCII byte, its scan steps on the same character boundaries.
    if (*labelEnd >= failedFrom && *labelEnd <= failedLineEnd &&
        (*labelEnd == failedFrom || static_cast<unsigned char>(text_[*labelEnd - 1]) < 0x80)) {
      continue;
    }
    // The lazy group: the first place where the terminator follows, over
    // characters other than line terminators.
    const char first = terminatorBytes.empty() ? '\0' : terminatorBytes.front();
    std::size_t p = *labelEnd;
    std::size_t nextAsk = p + kScanBytesPerStopCheck;
    while (true) {
      if (p >= nextAsk) {
        if (stop_ && (*stop_)()) return std::nullopt;
        nextAsk = p + kScanBytesPerStopCheck;
      }
      if (terminatorBytes.empty() ||
          (p < size && text_[p] == first && size - p >= terminatorBytes.size() &&
           text_.compare(p, terminatorBytes.size(), terminatorBytes) == 0)) {
        return valueText(text_.substr(*labelEnd, p - *labelEnd));
      }
      if (p >= size) break;
      const auto byte = static_cast<unsigned char>(text_[p]);
      if (byte < 0x80) {
        if (byte >= 0x0A && byte <= 0x0D) break;
        ++p;
        continue;
      }
      const Decoded decoded = decodeAt(text_, p);
      if (isLineTerminator(decoded.c)) break;
      p = decoded.next;
    }
    failedFrom = *labelEnd;
    failedLineEnd = p;
  }
  return std::nullopt;
}

std::optional<std::string> LabelledValueExtractor::extractWithIcu(
    std::string_view label, std::string_view terminator) const {
  // ICU's own search cannot be stopped; it is at least not begun.
  if (stop_ && (*stop_)()) return std::nullopt;
  const std::u16string text = toUtf16(text_);
  const std::string head = labelPattern(label);
  const std::string tail = "(.*?)" + std::string(terminator);

  std::string error;
  auto whole = compileForText(head + tail, text, stackLimitBytes_, &error);
  if (!whole) {
    printInvalidRegularExpression(error);
    return std::nullopt;
  }

  std::optional<IcuRegex> labelOnly;
  std::optional<IcuRegex> value;
  if (!mayVaryInLength(head)) {
    labelOnly = compileForText(head, text, stackLimitBytes_, nullptr);
    value = compileForText(tail, text, stackLimitBytes_, nullptr);
  }
  if (!labelOnly || !value) {
    if (!whole->find(0)) return std::nullopt;
    return toUtf8(groupText(*whole, text));
  }

  // Each occurrence of the label, in order, until the value pattern matches
  // right after one; a failed one lets the search skip the occurrences whose
  // value would run to the same line end (see the fast path above).
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start <= size && labelOnly->find(start)) {
    const auto match = labelOnly->group(0);
    if (!match) return std::nullopt;
    const auto [labelBegin, labelEnd] = *match;
    if (value->lookingAt(labelEnd)) return toUtf8(groupText(*value, text));
    std::int32_t lineEnd = labelEnd;
    while (lineEnd < size && !isLineTerminator16(text[static_cast<std::size_t>(lineEnd)])) {
      ++lineEnd;
    }
    start = lineEnd - (labelEnd - labelBegin) + 1;
  }
  return std::nullopt;
}

}  // namespace pexamo
