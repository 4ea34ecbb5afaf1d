// Identifier checks of the app under test and the error they throw.
//
// A check matches the whole text against an ICU regular expression (the
// engine the patterns are written for: inside brackets a backslash escapes the
// hyphen). Nothing is trimmed here; callers trim first where they should.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace pexamo {

// Two or more dot-separated labels of ASCII letters, digits and "-".
inline constexpr std::string_view kBundleIdentifierPattern =
    R"(^[a-zA-Z0-9\-]+(\.[a-zA-Z0-9\-]+)+$)";
// A UUID in its 8-4-4-4-12 text form, hexadecimal digits of either case.
inline constexpr std::string_view kClientIdentifierPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";

// The error of the identifier checks. Its localized description is the message
// the window's alert shows, and nothing else.
class ValidationError final : public platform::TypedError<ValidationError> {
 public:
  enum class Kind { invalidBundleIdentifier, invalidClientIdentifier };

  explicit ValidationError(Kind kind) : kind_(kind) {}
  static ValidationError invalidBundleIdentifier() {
    return ValidationError(Kind::invalidBundleIdentifier);
  }
  static ValidationError invalidClientIdentifier() {
    return ValidationError(Kind::invalidClientIdentifier);
  }

  Kind kind() const { return kind_; }

  // "Invalid bundle identifier" or "Invalid Varnel Mobile app identifier".
  std::string description() const override;
  std::string localizedDescription() const override { return description(); }
  std::optional<std::string> domain() const override { return "pexamo.ValidationError"; }
  std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

  friend bool operator==(const ValidationError& a, const ValidationError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// True when `pattern` matches all of `text` (ICU's whole-text match). A pattern
// that does not compile prints "Invalid regular expression: <error>" on
// standard output and matches nothing.
bool matchesWholeText(std::string_view text, std::string_view pattern);

// Throws `error` unless `pattern` matches all of `text`.
void validate(std::string_view text, std::string_view pattern, const ValidationError& error);

}  // namespace pexamo
