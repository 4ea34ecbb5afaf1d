// Reads labelled values out of a text with ICU regular expressions.
//
// extractValue(label, terminator) finds the first match anywhere in the text
// of the pattern <label>(.*?)<terminator>, where every blank of the label is
// written as \s, and gives its group 1. ICU's rules hold throughout: \s is any
// white space including line breaks, "." no line terminator (LF, VT, FF, CR,
// NEL, LS, PS), matching is case-sensitive.
//
// The search stays linear in the text's size. ICU's own search would retry
// every later occurrence of the label on a line whose end does not fit (a
// crafted line of many labels and no line feed takes minutes); here a failed
// occurrence lets the search skip the others whose value would run to the
// same line end, which gives the same first match. Labels with repetition or
// alternation fall back to ICU's search over the whole pattern.
//
// ICU's matching failures (backtracking stack, memory) are thrown as
// RegexMatchFault, never reported as "no value". One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pexamo {

class LabelledValueExtractor final {
 public:
  // `stackLimitBytes`: ICU's backtracking stack limit; negative keeps ICU's
  // default, 0 removes it. Throws std::length_error for texts of 2^31 UTF-16
  // code units or more.
  explicit LabelledValueExtractor(std::u16string text, std::int32_t stackLimitBytes = -1);

  // The labelled value (possibly empty), or nullopt when the pattern does not
  // match. A pattern that does not compile prints "Invalid regular
  // expression: <error>" on standard output and gives nullopt.
  std::optional<std::u16string> extractValue(std::string_view label,
                                             std::string_view terminator) const;

  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
  std::int32_t stackLimitBytes_;
};

// `label` with every blank " " replaced by the two characters \s.
std::string labelPattern(std::string_view label);

}  // namespace pexamo
