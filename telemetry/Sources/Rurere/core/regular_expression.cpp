/*
 * Compiles the pattern once, at construction, and lets copies of the object share that one
 * constant regex.
 */
#include "telemetry/Sources/Rurere/core/regular_expression.h"

namespace rurere {

RurereRegularExpression::RurereRegularExpression(std::string pattern, bool caseInsensitive)
    : pattern_(std::move(pattern)), caseInsensitive_(caseInsensitive) {
  auto flags = std::regex::ECMAScript;
  if (caseInsensitive_) flags |= std::regex::icase;
  // Uses the member, since the parameter has been moved from.
  regex_ = std::make_shared<const std::regex>(pattern_, flags);
}

bool RurereRegularExpression::firstMatch(std::string_view text) const {
  // A search, not a full match: "api" is found in "my-api-v2".
  return std::regex_search(text.begin(), text.end(), *regex_);
}

}  // namespace rurere
