// A compiled ICU regular expression over UTF-16 text (RAII over
// URegularExpression).
//
// Matching failures inside ICU (its backtracking stack or time limit, memory)
// are thrown as RegexMatchFault, so that no caller can mistake them for "no
// match". One instance is used by one thread at a time; the subject text is
// the caller's and must outlive the matching calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct URegularExpression;

namespace pexamo {

class RegexMatchFault final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IcuRegex final {
 public:
  // Compiles `pattern` with no flags. On failure returns nullopt and sets
  // `error` to a description of the compiler's error (its name and offset).
  static std::optional<IcuRegex> compile(std::u16string_view pattern, std::string* error = nullptr);

  IcuRegex(IcuRegex&&) noexcept = default;
  IcuRegex& operator=(IcuRegex&&) noexcept = default;
  ~IcuRegex() = default;

  // The size in bytes that ICU's backtracking stack may grow to; 0 removes the
  // limit. ICU's default (8 MB) stays unless this is called.
  void setStackLimit(std::int32_t bytes);

  // Binds the subject; also resets any earlier match. Throws std::length_error
  // for texts of 2^31 code units or more.
  void setText(std::u16string_view text);

  // The whole subject matches.
  bool matches();
  // The first match starting at or after `start`.
  bool find(std::int32_t start);
  // A match that starts exactly at `start` (it need not reach the end).
  bool lookingAt(std::int32_t start);

  // The range [begin, end) of group `n` of the last match; nullopt when the
  // group took no part in it.
  std::optional<std::pair<std::int32_t, std::int32_t>> group(std::int32_t n) const;

 private:
  struct Closer {
    void operator()(URegularExpression* regex) const;
  };
  explicit IcuRegex(URegularExpression* regex) : regex_(regex) {}
  std::unique_ptr<URegularExpression, Closer> regex_;
};

// Prints "Invalid regular expression: <error>" as one line on standard output.
void printInvalidRegularExpression(std::string_view error);

}  // namespace pexamo
