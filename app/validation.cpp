#include "app/validation.h"

#include <stdexcept>

#include "app/icu_regex.h"
#include "app/unicode_text.h"

namespace pexamo {

std::string ValidationError::description() const {
  switch (kind_) {
    case Kind::invalidBundleIdentifier:
      return "Invalid bundle identifier";
    case Kind::invalidClientIdentifier:
      return "Invalid Varnel Mobile app identifier";
  }
  return "Invalid bundle identifier";
}

bool matchesWholeText(std::string_view text, std::string_view pattern) {
  std::string error;
  auto regex = IcuRegex::compile(toUtf16(pattern), &error);
  if (!regex) {
    printInvalidRegularExpression(error);
    return false;
  }
  try {
    const std::u16string subject = toUtf16(text);
    regex->setText(subject);
    return regex->matches();
  } catch (const std::length_error&) {
    return false;
  } catch (const RegexMatchFault&) {
    // The identifier patterns have no nested repetition, so ICU's limits are
    // never reached by them; a text that did reach them is no identifier.
    return false;
  }
}

void validate(std::string_view text, std::string_view pattern, const ValidationError& error) {
  if (!matchesWholeText(text, pattern)) throw error;
}

}  // namespace pexamo
