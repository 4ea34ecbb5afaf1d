// Reads labelled values out of a UTF-8 text.
//
// extractValue(label, terminator) gives group 1 of the first match anywhere in
// the text of the ICU pattern <label>(.*?)<terminator>, where every blank of
// the label is written as \s. ICU's rules hold throughout: \s is any white
// space including line breaks, "." no line terminator (LF, VT, FF, CR, NEL,
// LS, PS), matching is case-sensitive. Malformed UTF-8 counts as U+FFFD, one
// per maximal ill-formed subsequence, as ICU's conversion reads it, and comes
// out of a value as U+FFFD.
//
// Labels and terminators made of literal characters (blanks and escaped
// punctuation allowed), which are all the analyzer uses, are searched in the
// UTF-8 text itself: memmem for the label's first literal run, then the label
// and the lazy value checked in place. No copy of the text is made. A failed
// occurrence lets the search skip the later ones whose value would run to the
// same line end, which gives the same first match and keeps the search
// linear in the text's size (ICU's own search would retry every occurrence:
// a crafted line of many labels and no line feed takes minutes).
//
// Other labels (with repetition, classes, alternation) go to ICU over a
// UTF-16 copy of the text. ICU's matching failures (backtracking stack,
// memory) are thrown as RegexMatchFault, never reported as "no value".
//
// A StopCheck, when given, is asked all along a search of the literal kind
// (between windows of the label search and within long values), and before
// one goes to ICU: once it says stop, extractValue gives nullopt at once, which
// then means nothing about the text.
// One thread at a time; the text (and the StopCheck) are the caller's and must
// outlive the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/analyzer/stop_check.h"

namespace pexamo {

class LabelledValueExtractor final {
 public:
  // `stackLimitBytes`: ICU's backtracking stack limit for labels that need
  // ICU; negative keeps ICU's default, 0 removes it. Throws std::length_error
  // for texts of 2^31 bytes or more.
  explicit LabelledValueExtractor(std::string_view text, std::int32_t stackLimitBytes = -1,
                                  const StopCheck* stop = nullptr);

  // The labelled value (possibly empty), or nullopt when the pattern does not
  // match. A pattern that does not compile prints "Invalid regular
  // expression: <error>" on standard output and gives nullopt.
  std::optional<std::string> extractValue(std::string_view label,
                                          std::string_view terminator) const;

  std::string_view text() const { return text_; }

 private:
  std::optional<std::string> extractWithIcu(std::string_view label,
                                            std::string_view terminator) const;

  std::string_view text_;
  std::int32_t stackLimitBytes_;
  const StopCheck* stop_;
};

// `label` with every blank " " replaced by the two characters \s.
std::string labelPattern(std::string_view label);

// The white space that ICU's \s matches (the Unicode White_Space property).
bool isRegexWhiteSpace(char32_t c);

}  // namespace pexamo
