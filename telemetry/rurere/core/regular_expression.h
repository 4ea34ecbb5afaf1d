// A compiled regular expression that remembers its pattern and options, for
// the options' URL target lists. Immutable; any thread may match.
//
// Matching runs on the heap with bounded work, so a long text (a URL of a
// megabyte) or a pathological pattern cannot overflow the stack: a match
// that exceeds the bounds counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace rurere {

class RurereRegularExpression final {
 public:
  // ECMAScript syntax. Throws std::invalid_argument for an invalid pattern.
  explicit RurereRegularExpression(std::string pattern, bool caseInsensitive = false);

  const std::string& pattern() const { return pattern_; }
  bool caseInsensitive() const { return caseInsensitive_; }
  // True when the expression matches somewhere in the text.
  bool firstMatch(std::string_view text) const;

  struct Compiled;

 private:
  std::string pattern_;
  bool caseInsensitive_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace rurere
