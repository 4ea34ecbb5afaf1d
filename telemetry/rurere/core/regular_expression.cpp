#include "telemetry/rurere/core/regular_expression.h"

// No cache of matcher blocks: the cache is a static that the exit destroys
// while other threads may still match.
#define BOOST_REGEX_MAX_CACHE_BLOCKS 0
#include <boost/regex.hpp>
#include <stdexcept>

#include "telemetry/rurere/core/log.h"

namespace rurere {

// Boost's matcher keeps its backtracking state on the heap and gives up on
// runaway matches with an exception; the standard library's recursive one
// overflows the stack on long texts.
struct RurereRegularExpression::Compiled {
  boost::regex regex;
};

RurereRegularExpression::RurereRegularExpression(std::string pattern, bool caseInsensitive)
    : pattern_(std::move(pattern)), caseInsensitive_(caseInsensitive) {
  boost::regex::flag_type flags = boost::regex::ECMAScript;
  if (caseInsensitive_) flags = flags | boost::regex::icase;
  try {
    compiled_ = std::make_shared<const Compiled>(Compiled{boost::regex(pattern_, flags)});
  } catch (const boost::regex_error& error) {
    throw std::invalid_argument(std::string("Invalid regular expression: ") + error.what());
  }
}

bool RurereRegularExpression::firstMatch(std::string_view text) const {
  try {
    return boost::regex_search(text.begin(), text.end(), compiled_->regex);
  } catch (const std::runtime_error&) {
    RURERE_LOG_DEBUG("Regular expression " + pattern_ + " gave up on a text of " +
                     std::to_string(text.size()) + " bytes.");
    return false;
  }
}

}  // namespace rurere
