/*
 * Expands a printf-style format into a caller's buffer and cuts off what does not fit.
 * rurerecrash_vformat walks the format once, parses each directive into a Directive and draws the
 * matching argument from the va_list. Numbers go through emitInteger or emitFloating, which build
 * the digits on the stack and choose a sign or base prefix, and emit then adds the padding. One
 * Output receives all the text and enforces the limit, so the formatters need no space checks of
 * their own. Its finish has to come last, because it writes the terminating zero.
 */
#include "telemetry/rurere_crash/recording/tools/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Bounded sink over the caller's memory. For a nonzero size, length_ stays below size_, which
// keeps one byte for the terminator; with size 0 the buffer is not touched.
class Output final {
 public:
  Output(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void put(char c) {
    // Adding to length_ avoids size_ - 1, which would wrap to a huge value for size 0. With size
    // 4, three characters are stored and later ones are dropped silently.
    if (length_ + 1 < size_) buffer_[length_++] = c;
  }
  void put(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(text[i]);
  }
  void repeat(char c, int count) {
    for (int i = 0; i < count; ++i) put(c);
  }
  // Unlike snprintf, this counts the characters stored, not those the full text would have needed,
  // so the result does not reveal truncation.
  int finish() {
    if (size_ > 0) buffer_[length_] = '\0';
    return static_cast<int>(length_);
  }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
};

// One parsed directive. Precision -1 means none was given, which is not the same as 0: an explicit
// 0 prints no digits for the integer zero and no characters of a string.
struct Directive {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;
};

// Writes prefix (sign or 0x) and body padded to the width.
void emit(Output& out, const Directive& directive, const char* prefix, std::size_t prefixLength,
          const char* body, std::size_t bodyLength, int zeroDigits) {
  // Blank padding goes outside the prefix, zero padding between prefix and body: -3.14159 with
  // %08.2f has total 5 and pad 3, giving -0003.14. Left alignment overrides the zero flag.
  const int total = static_cast<int>(prefixLength + bodyLength) + zeroDigits;
  const int pad = directive.width > total ? directive.width - total : 0;
  if (!directive.left && !directive.zero) out.repeat(' ', pad);
  out.put(prefix, prefixLength);
  if (!directive.left && directive.zero) out.repeat('0', pad);
  out.repeat('0', zeroDigits);
  out.put(body, bodyLength);
  if (directive.left) out.repeat(' ', pad);
}

// The sign travels apart from the magnitude, so the most negative value needs no special case. The
// directive is a copy that can be adjusted here without affecting the caller.
void emitInteger(Output& out, Directive directive, std::uintmax_t magnitude, bool negative,
                 int base, bool upper, bool isSigned) {
  // A 64-bit value takes at most 22 digits in base 8, the smallest base passed in, so to_chars has
  // room and its error code is not checked.
  char digits[72];
  auto result = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::size_t length = static_cast<std::size_t>(result.ptr - digits);
  if (upper) {
    for (std::size_t i = 0; i < length; ++i) {
      if (digits[i] >= 'a' && digits[i] <= 'f')
        digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    }
  }
  if (directive.precision == 0 && magnitude == 0) length = 0;
  int zeroDigits = 0;
  if (directive.precision >= 0) {
    // An explicit precision cancels the zero flag, as in printf: 5 with %08.3d becomes five blanks
    // and 005.
    directive.zero = false;
    if (directive.precision > static_cast<int>(length))
      zeroDigits = directive.precision - static_cast<int>(length);
  }
  char prefix[3];
  std::size_t prefixLength = 0;
  if (isSigned) {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (directive.plus) {
      prefix[prefixLength++] = '+';
    } else if (directive.space) {
      prefix[prefixLength++] = ' ';
    }
  }
  // Zero gets no base prefix: %#x prints 0 for 0 but 0xff for 255.
  if (directive.alternate && magnitude != 0) {
    if (base == 16) {
      prefix[prefixLength++] = '0';
      prefix[prefixLength++] = upper ? 'X' : 'x';
    } else if (base == 8 && zeroDigits == 0) {
      // Octal marks itself with one leading zero, 8 becoming 010, unless the precision has already
      // supplied one.
      zeroDigits = 1;
    }
  }
  emit(out, directive, prefix, prefixLength, digits, length, zeroDigits);
}

void emitFloating(Output& out, Directive directive, double value, char conversion) {
  const bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
  // The sign bit is tested instead of value < 0, so that -0.0 keeps its minus sign.
  const bool negative = std::signbit(value);
  const double magnitude = negative ? -value : value;
  char prefix[1];
  std::size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (directive.plus) {
    prefix[prefixLength++] = '+';
  } else if (directive.space) {
    prefix[prefixLength++] = ' ';
  }
  if (!std::isfinite(magnitude)) {
    // Infinity and NaN are padded with blanks, since zeros in front of the letters would read as
    // part of a number.
    directive.zero = false;
    const char* text = std::isnan(magnitude) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    emit(out, directive, prefix, prefixLength, text, 3, 0);
    return;
  }
  const int precision = directive.precision < 0 ? 6 : directive.precision;
  std::chars_format format = std::chars_format::general;
  if (conversion == 'f' || conversion == 'F') format = std::chars_format::fixed;
  if (conversion == 'e' || conversion == 'E') format = std::chars_format::scientific;
  // Large enough for any fixed double with a precision capped at 40.
  char digits[360];
  // The largest double has 309 integer digits; with the point and 40 decimals that makes 350
  // characters, within the 360 available. A request such as %.50f therefore yields 40 decimals.
  const int capped = precision > 40 ? 40 : precision;
  auto result = std::to_chars(digits, digits + sizeof digits, magnitude, format,
                              format == std::chars_format::general && capped == 0 ? 1 : capped);
  // A failed conversion leaves no usable digits, so a question mark takes their place and still
  // honours the width.
  if (result.ec != std::errc()) {
    emit(out, directive, prefix, prefixLength, "?", 1, 0);
    return;
  }
  std::size_t length = static_cast<std::size_t>(result.ptr - digits);
  if (upper) {
    for (std::size_t i = 0; i < length; ++i) {
      if (digits[i] == 'e') digits[i] = 'E';
    }
  }
  emit(out, directive, prefix, prefixLength, digits, length, 0);
}

}  // namespace

// The va_list must hold arguments of the types the directives name, in their order, a * width or
// precision coming before its value. The caller remains responsible for va_end.
int rurerecrash_vformat(char* buffer, std::size_t size, const char* format, va_list args) {
  Output out(buffer, size);
  if (format == nullptr) format = "(null)";
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    ++p;
    Directive directive;
    // Flags may come in any order and repeat. A 0 counts as a flag only before the width starts;
    // in %10d it is a digit.
    for (;; ++p) {
      if (*p == '-') {
        directive.left = true;
      } else if (*p == '0') {
        directive.zero = true;
      } else if (*p == '+') {
        directive.plus = true;
      } else if (*p == ' ') {
        directive.space = true;
      } else if (*p == '#') {
        directive.alternate = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      directive.width = va_arg(args, int);
      // A negative * width means left alignment: -6 acts like the flag - with width 6.
      if (directive.width < 0) {
        directive.left = true;
        directive.width = -directive.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') directive.width = directive.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      // A point without digits means precision 0, not an absent one. A negative * precision stays
      // negative and so counts as not given.
      directive.precision = 0;
      if (*p == '*') {
        directive.precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9')
          directive.precision = directive.precision * 10 + (*p++ - '0');
      }
    }
    // Caps the padding that a single width can ask for, whether written in the format or passed as
    // *.
    if (directive.width > 4096) directive.width = 4096;
    enum class Length { none, hh, h, l, ll, j, z, t, L } length = Length::none;
    // The doubled letters are tested before the single ones; otherwise %lld would take one l and
    // treat the second as the conversion.
    if (p[0] == 'h' && p[1] == 'h') {
      length = Length::hh;
      p += 2;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = Length::ll;
      p += 2;
    } else if (*p == 'h') {
      length = Length::h;
      ++p;
    } else if (*p == 'l') {
      length = Length::l;
      ++p;
    } else if (*p == 'j') {
      length = Length::j;
      ++p;
    } else if (*p == 'z') {
      length = Length::z;
      ++p;
    } else if (*p == 't') {
      length = Length::t;
      ++p;
    } else if (*p == 'L') {
      length = Length::L;
      ++p;
    }
    const char conversion = *p;
    switch (conversion) {
      // The format ended inside a directive. Returning here keeps the loop's ++p from stepping
      // past the terminator; the unfinished directive prints nothing.
      case '\0':
        return out.finish();
      case '%':
        out.put('%');
        break;
      case 'd':
      case 'i': {
        std::intmax_t value;
        // Variadic arguments narrower than int arrive as int, so hh and h read an int and then
        // narrow it: 300 with %hhd prints 44.
        switch (length) {
          case Length::hh:
            value = static_cast<signed char>(va_arg(args, int));
            break;
          case Length::h:
            value = static_cast<short>(va_arg(args, int));
            break;
          case Length::l:
            value = va_arg(args, long);
            break;
          case Length::ll:
            value = va_arg(args, long long);
            break;
          case Length::j:
            value = va_arg(args, std::intmax_t);
            break;
          case Length::z:
            value = va_arg(args, std::ptrdiff_t);
            break;
          case Length::t:
            value = va_arg(args, std::ptrdiff_t);
            break;
          default:
            value = va_arg(args, int);
            break;
        }
        const bool negative = value < 0;
        // Subtracting in unsigned arithmetic also works for the most negative value, whose
        // positive counterpart does not fit in intmax_t.
        const std::uintmax_t magnitude =
            negative ? static_cast<std::uintmax_t>(0) - static_cast<std::uintmax_t>(value)
                     : static_cast<std::uintmax_t>(value);
        emitInteger(out, directive, magnitude, negative, 10, false, true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        std::uintmax_t value;
        switch (length) {
          case Length::hh:
            value = static_cast<unsigned char>(va_arg(args, unsigned));
            break;
          case Length::h:
            value = static_cast<unsigned short>(va_arg(args, unsigned));
            break;
          case Length::l:
            value = va_arg(args, unsigned long);
            break;
          case Length::ll:
            value = va_arg(args, unsigned long long);
            break;
          case Length::j:
            value = va_arg(args, std::uintmax_t);
            break;
          case Length::z:
            value = va_arg(args, std::size_t);
            break;
          case Length::t:
            value = static_cast<std::uintmax_t>(va_arg(args, std::ptrdiff_t));
            break;
          default:
            value = va_arg(args, unsigned);
            break;
        }
        const int base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        // With isSigned false, the + and blank flags have no effect on these conversions.
        emitInteger(out, directive, value, false, base, conversion == 'X', false);
        break;
      }
      case 'p': {
        const auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
        // The 0x prefix stays for null too, so that pointers always read alike.
        out.put("0x", 2);
        // The prefix is already written, so the # flag must not add a second 0x.
        directive.alternate = false;
        directive.width = directive.width > 2 ? directive.width - 2 : 0;
        emitInteger(out, directive, value, false, 16, false, false);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        directive.zero = false;
        emit(out, directive, "", 0, &c, 1, 0);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        std::size_t textLength = 0;
        while (text[textLength] != '\0' &&
               (directive.precision < 0 ||
                textLength < static_cast<std::size_t>(directive.precision))) {
          ++textLength;
        }
        // Text is padded with blanks even when the 0 flag is set.
        directive.zero = false;
        emit(out, directive, "", 0, text, textLength, 0);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        // A long double has to be read as its own type to keep the argument list in step; it is
        // then printed with double precision.
        const double value = length == Length::L ? static_cast<double>(va_arg(args, long double))
                                                 : va_arg(args, double);
        emitFloating(out, directive, value, conversion);
        break;
      }
      default:
        // An unknown conversion is copied as it stands; its argument is not read.
        out.put('%');
        out.put(conversion);
        break;
    }
  }
  return out.finish();
}

// With size 4, formatting 12345 as %d stores 123 and returns 3.
int rurerecrash_format(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = rurerecrash_vformat(buffer, size, format, args);
  va_end(args);
  return written;
}
