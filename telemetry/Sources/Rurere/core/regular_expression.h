// A compiled regular expression that remembers its pattern and options, for
// the options' URL target lists. Immutable; any thread may match.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>

namespace rurere {

class RurereRegularExpression final {
 public:
  // ECMAScript syntax. Throws std::regex_error for an invalid pattern.
  explicit RurereRegularExpression(std::string pattern, bool caseInsensitive = false);

  const std::string& pattern() const { return pattern_; }
  bool caseInsensitive() const { return caseInsensitive_; }
  // True when the expression matches somewhere in the text.
  bool firstMatch(std::string_view text) const;

 private:
  std::string pattern_;
  bool caseInsensitive_;
  std::shared_ptr<const std::regex> regex_;
};

}  // namespace rurere
