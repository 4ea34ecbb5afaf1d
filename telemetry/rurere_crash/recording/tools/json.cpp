/*
 * Writes JSON piece by piece to a caller's callback, reads JSON by reporting its elements to
 * callbacks, and joins the two to copy one document into another. The encoder context carries the
 * nesting level and whether the open container is still empty, from which commas, names and
 * indentation follow. The decoder walks memory or a sliding file window and copies names and
 * strings into fixed buffers. In embedding, the decoder's callbacks call the encoder, so a failed
 * write also stops the decoding. json_begin_encode must come before the other encoder calls, and
 * json_end_encode closes what is still open.
 */
#include "telemetry/rurere_crash/recording/tools/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

// ---------------------------------------------------------------- encoder

int addData(RurereCrashJSONEncodeContext* context, const char* data, int length) {
  // Encoder output leaves through this one call; nothing is kept back, so bytes written before a
  // later failure stay written.
  return context->addJSONData(data, length, context->userData);
}

// Four spaces a level, sent in pieces of a constant string, so that deep nesting needs no larger
// buffer: level 3 sends 12 spaces in one piece.
int addIndentation(RurereCrashJSONEncodeContext* context, int level) {
  static constexpr char kSpaces[] =
      "                                                                ";
  // Leaves out the literal's terminating zero, which must not reach the output.
  constexpr int kChunk = sizeof kSpaces - 1;
  int spaces = level * 4;
  while (spaces > 0) {
    const int piece = spaces < kChunk ? spaces : kChunk;
    if (const int result = addData(context, kSpaces, piece)) return result;
    spaces -= piece;
  }
  return RurereCrashJSON_OK;
}

// Escapes in chunks of at most 256 input bytes; a control character other
// than the five with short escapes fails before its chunk is written.
int addEscapedString(RurereCrashJSONEncodeContext* context, const char* string, int length) {
  constexpr int kChunk = 256;
  // Twice the chunk, because an escape turns one input byte into two; a chunk made up of quotes
  // alone fills it exactly.
  char buffer[kChunk * 2];
  for (int offset = 0; offset < length; offset += kChunk) {
    // Compares the remainder instead of computing offset + kChunk first, which could overflow for
    // a length near the int limit. A length of 300 gives the chunks 0 to 256 and 256 to 300.
    const int end = length - offset < kChunk ? length : offset + kChunk;
    char* out = buffer;
    for (int i = offset; i < end; ++i) {
      const char c = string[i];
      switch (c) {
        case '"':
        case '\\':
          *out++ = '\\';
          *out++ = c;
          break;
        case '\b':
          *out++ = '\\';
          *out++ = 'b';
          break;
        case '\t':
          *out++ = '\\';
          *out++ = 't';
          break;
        case '\n':
          *out++ = '\\';
          *out++ = 'n';
          break;
        case '\f':
          *out++ = '\\';
          *out++ = 'f';
          break;
        case '\r':
          *out++ = '\\';
          *out++ = 'r';
          break;
        default:
          // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would
          // be negative there and be refused as control characters. With it they pass through
          // unchanged.
          if (static_cast<unsigned char>(c) < 0x20) return RurereCrashJSON_ERROR_INVALID_CHARACTER;
          *out++ = c;
          break;
      }
    }
    if (const int result = addData(context, buffer, static_cast<int>(out - buffer))) return result;
  }
  return RurereCrashJSON_OK;
}

int addQuotedEscapedString(RurereCrashJSONEncodeContext* context, const char* string, int length) {
  if (const int result = addData(context, "\"", 1)) return result;
  const int bodyResult = addEscapedString(context, string, length);
  // The closing quote is written even after a failed body, so that the
  // output stays as well-formed as it can.
  const int closeResult = addData(context, "\"", 1);
  // A failure of the body or of the closing quote comes back as an invalid character, whatever its
  // own code was; a failure of the opening quote keeps its code.
  return bodyResult != 0 || closeResult != 0 ? RurereCrashJSON_ERROR_INVALID_CHARACTER
                                             : RurereCrashJSON_OK;
}

// Writes what has to stand before a value: the comma, the line break and indentation, and in an
// object the name. It has to run exactly once per element, since it also marks the container as no
// longer empty.
int beginElement(RurereCrashJSONEncodeContext* context, const char* name) {
  if (context->containerFirstEntry) {
    context->containerFirstEntry = false;
  } else if (const int result = addData(context, ",", 1)) {
    return result;
  }
  // Level 0 is outside any container, so a top-level value gets no line break before it.
  if (context->prettyPrint && context->containerLevel > 0) {
    if (const int result = addData(context, "\n", 1)) return result;
    if (const int result = addIndentation(context, context->containerLevel)) return result;
  }
  // In an array, and at the top level, where json_begin_encode leaves the flag zero, the name is
  // ignored and may be null.
  if (!context->isObject[context->containerLevel]) return RurereCrashJSON_OK;
  if (name == nullptr) return RurereCrashJSON_ERROR_INVALID_DATA;
  if (const int result =
          addQuotedEscapedString(context, name, static_cast<int>(std::strlen(name)))) {
    return result;
  }
  return context->prettyPrint ? addData(context, ": ", 2) : addData(context, ":", 1);
}

// Containers are elements of their parent, so the comma and name are written by the parent's rules
// before the level goes up. The depth is checked first, so that a refused container leaves no
// output behind.
int beginContainer(RurereCrashJSONEncodeContext* context, const char* name, bool isObject) {
  if (context->containerLevel >= RURERECRASH_JSON_MAX_CONTAINER_DEPTH) {
    return RurereCrashJSON_ERROR_DATA_TOO_LONG;
  }
  if (const int result = beginElement(context, name)) return result;
  context->containerLevel++;
  context->isObject[context->containerLevel] = isObject ? 1 : 0;
  // The first member of the new container must not get a comma.
  context->containerFirstEntry = true;
  return addData(context, isObject ? "{" : "[", 1);
}

// Two uppercase digits a byte, high half first: the byte 0x3A becomes the characters 3 and A. An
// empty input writes nothing.
int addHexData(RurereCrashJSONEncodeContext* context, const char* value, int length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buffer[256];
  int used = 0;
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    buffer[used++] = kDigits[byte >> 4];
    buffer[used++] = kDigits[byte & 0x0F];
    // The size is even and each byte adds two digits, so the buffer is met exactly full after 128
    // bytes and never overrun.
    if (used == sizeof buffer) {
      if (const int result = addData(context, buffer, used)) return result;
      used = 0;
    }
  }
  return used > 0 ? addData(context, buffer, used) : RurereCrashJSON_OK;
}

}  // namespace

// The strings are literals, so the caller frees nothing. Codes without a case of their own,
// including the success code and values that a callback made up, get the text for unknown errors.
const char* json_error_string(int error) {
  switch (error) {
    case RurereCrashJSON_ERROR_INVALID_CHARACTER:
      return "Invalid character";
    case RurereCrashJSON_ERROR_DATA_TOO_LONG:
      return "Data too long";
    case RurereCrashJSON_ERROR_CANNOT_ADD_DATA:
      return "Cannot add data";
    case RurereCrashJSON_ERROR_INCOMPLETE:
      return "Incomplete data";
    case RurereCrashJSON_ERROR_INVALID_DATA:
      return "Invalid data";
    default:
      return "(unknown error)";
  }
}

void json_begin_encode(RurereCrashJSONEncodeContext* context, bool prettyPrint,
                       RurereCrashJSONAddDataFunc addJSONData, void* userData) {
  // Clears the level and the container flags, so the context may hold anything before the call,
  // and the top level counts as a container without names.
  std::memset(context, 0, sizeof *context);
  context->addJSONData = addJSONData;
  context->userData = userData;
  context->prettyPrint = prettyPrint;
  context->containerFirstEntry = true;
}

// Ends even when the output fails: json_end_container lowers the level before it writes, and the
// first failure returns.
int json_end_encode(RurereCrashJSONEncodeContext* context) {
  while (context->containerLevel > 0) {
    if (const int result = json_end_container(context)) return result;
  }
  return RurereCrashJSON_OK;
}

int json_add_boolean(RurereCrashJSONEncodeContext* context, const char* name, bool value) {
  if (const int result = beginElement(context, name)) return result;
  return value ? addData(context, "true", 4) : addData(context, "false", 5);
}

int json_add_floating_point(RurereCrashJSONEncodeContext* context, const char* name, double value) {
  if (const int result = beginElement(context, name)) return result;
  // JSON has no notation for infinity or NaN, so these become null and the document stays
  // readable.
  if (!std::isfinite(value)) return addData(context, "null", 4);
  char text[50];
  const int length = rurerecrash_format(text, sizeof text, "%lg", value);
  return addData(context, text, length);
}

int json_add_integer(RurereCrashJSONEncodeContext* context, const char* name, std::int64_t value) {
  if (const int result = beginElement(context, name)) return result;
  // The longest 64-bit value takes 20 characters, the sign of the smallest negative one included.
  // to_chars adds no terminating zero, so the length comes from the end pointer it returns.
  char text[30];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return addData(context, text, static_cast<int>(end - text));
}

int json_add_unsigned_integer(RurereCrashJSONEncodeContext* context, const char* name,
                              std::uint64_t value) {
  if (const int result = beginElement(context, name)) return result;
  char text[30];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return addData(context, text, static_cast<int>(end - text));
}

int json_add_null(RurereCrashJSONEncodeContext* context, const char* name) {
  if (const int result = beginElement(context, name)) return result;
  return addData(context, "null", 4);
}

int json_add_string(RurereCrashJSONEncodeContext* context, const char* name, const char* value,
                    int length) {
  // Has to come before beginElement: json_add_null calls it too, and a second call would write
  // another comma and name.
  if (value == nullptr) return json_add_null(context, name);
  if (const int result = beginElement(context, name)) return result;
  // A negative length means that value is zero-terminated; with a length given, no terminator is
  // needed.
  if (length < 0) length = static_cast<int>(std::strlen(value));
  return addQuotedEscapedString(context, value, length);
}

// Opens a string whose text arrives in parts: one begin, then appends in any number, then one end.
// Only the begin places the comma and name, so no other element may be added before the end.
int json_begin_string_element(RurereCrashJSONEncodeContext* context, const char* name) {
  if (const int result = beginElement(context, name)) return result;
  return addData(context, "\"", 1);
}

// Escaping looks at one byte at a time and keeps no state between calls, so the text may be split
// anywhere, even inside a multi-byte character.
int json_append_string_element(RurereCrashJSONEncodeContext* context, const char* value,
                               int length) {
  return addEscapedString(context, value, length);
}

int json_end_string_element(RurereCrashJSONEncodeContext* context) {
  return addData(context, "\"", 1);
}

int json_add_data_element(RurereCrashJSONEncodeContext* context, const char* name,
                          const char* value, int length) {
  if (const int result = json_begin_data_element(context, name)) return result;
  if (const int result = json_append_data_element(context, value, length)) return result;
  return json_end_data_element(context);
}

// Binary data is written as a string of hex digits, so it opens and closes like one; the parts
// between must go through json_append_data_element to be turned into digits.
int json_begin_data_element(RurereCrashJSONEncodeContext* context, const char* name) {
  return json_begin_string_element(context, name);
}

int json_append_data_element(RurereCrashJSONEncodeContext* context, const char* value, int length) {
  return addHexData(context, value, length);
}

int json_end_data_element(RurereCrashJSONEncodeContext* context) {
  return json_end_string_element(context);
}

int json_begin_object(RurereCrashJSONEncodeContext* context, const char* name) {
  return beginContainer(context, name, true);
}

int json_begin_array(RurereCrashJSONEncodeContext* context, const char* name) {
  return beginContainer(context, name, false);
}

// With no container open this does nothing and succeeds, so a surplus call is harmless to the
// output.
int json_end_container(RurereCrashJSONEncodeContext* context) {
  if (context->containerLevel <= 0) return RurereCrashJSON_OK;
  const bool isObject = context->isObject[context->containerLevel] != 0;
  const bool wasEmpty = context->containerFirstEntry;
  context->containerLevel--;
  // An empty container is closed on the line it was opened on, as {} or []. Otherwise the bracket
  // gets a line of its own, indented at the parent's level, which is why the level is lowered
  // first.
  if (context->prettyPrint && !wasEmpty) {
    if (const int result = addData(context, "\n", 1)) return result;
    if (const int result = addIndentation(context, context->containerLevel)) return result;
  }
  // The parent now holds at least the container just closed, so its next member needs a comma.
  context->containerFirstEntry = false;
  return addData(context, isObject ? "}" : "]", 1);
}

// ---------------------------------------------------------------- decoder

namespace {

struct DecodeContext;
using RefillFunc = void (*)(DecodeContext* context);

// The unread input runs from bufferPtr up to, but not including, bufferEnd. Names and string
// values have separate buffers because a member's name must survive until its value has been
// decoded and reported.
struct DecodeContext {
  const char* bufferPtr;
  const char* bufferEnd;
  char* nameBuffer;
  int nameBufferLength;
  char* stringBuffer;
  int stringBufferLength;
  const RurereCrashJSONDecodeCallbacks* callbacks;
  void* userData;
  // Moves the read window of a streamed source; null for memory.
  RefillFunc refill;
  void* refillData;
};

// Vertical tab and form feed are accepted as well, beyond the four whitespace characters of the
// JSON grammar.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips whitespace; 4 when the data ends. Token boundaries are the only
// places where a streamed window may move.
int skipWhitespace(DecodeContext* context) {
  // Asks for a refill even when there is no whitespace to skip, so that the token that follows
  // starts with enough of the window ahead of it. Success guarantees one readable byte at
  // bufferPtr, which the callers read without a check. Pointers into the window taken before the
  // call are stale after it.
  if (context->refill != nullptr) context->refill(context);
  for (;;) {
    while (context->bufferPtr < context->bufferEnd && isSpace(*context->bufferPtr)) {
      ++context->bufferPtr;
    }
    if (context->bufferPtr < context->bufferEnd) return RurereCrashJSON_OK;
    if (context->refill == nullptr) return RurereCrashJSON_ERROR_INCOMPLETE;
    // A refill that leaves both the end and the empty remainder as they were has brought nothing,
    // and the data is over. The position has to be compared too: a full window of fresh data can
    // end at the same address as the last one.
    const char* before = context->bufferEnd;
    context->refill(context);
    if (context->bufferPtr == context->bufferEnd && context->bufferEnd == before) {
      return RurereCrashJSON_ERROR_INCOMPLETE;
    }
    if (context->bufferPtr >= context->bufferEnd) return RurereCrashJSON_ERROR_INCOMPLETE;
  }
}

// Returns -1 for anything that is no hex digit, the closing quote of a string included;
// decodeString relies on that.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller made sure they are inside the data).
bool readHex4(const char* p, unsigned* value) {
  // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9. The output is set only
  // if all four are valid.
  unsigned result = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigit(p[i]);
    if (digit < 0) return false;
    result = (result << 4) | static_cast<unsigned>(digit);
  }
  *value = result;
  return true;
}

// The lead byte tells the length, and each following byte carries six bits: 0xE9 becomes C3 A9,
// and 0x1F600 becomes F0 9F 98 80. Writes no terminator and returns the position after the last
// byte.
char* writeUTF8(char* out, unsigned codePoint) {
  if (codePoint < 0x80) {
    *out++ = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// Works in two passes: the first finds the closing quote, the second copies and resolves escapes.
// bufferPtr moves past the string only on success, so after an error it still points at the
// opening quote, and json_decode reports that offset.
int decodeString(DecodeContext* context, char* dst, int dstLength) {
  const char* p = context->bufferPtr;
  const char* const end = context->bufferEnd;
  if (p >= end) return RurereCrashJSON_ERROR_INCOMPLETE;
  if (*p != '"') return RurereCrashJSON_ERROR_INVALID_CHARACTER;
  const char* const start = ++p;
  bool escaped = false;
  while (p < end && *p != '"') {
    // Steps over the byte after a backslash as well, so that an escaped quote does not end the
    // string.
    if (*p == '\\') {
      escaped = true;
      ++p;
    }
    ++p;
  }
  if (p >= end) return RurereCrashJSON_ERROR_INCOMPLETE;
  const char* const close = p;
  const int rawLength = static_cast<int>(close - start);
  if (rawLength >= dstLength) return RurereCrashJSON_ERROR_DATA_TOO_LONG;
  if (!escaped) {
    std::memcpy(dst, start, static_cast<std::size_t>(rawLength));
    dst[rawLength] = '\0';
    context->bufferPtr = close + 1;
    return RurereCrashJSON_OK;
  }
  char* out = dst;
  for (const char* s = start; s < close;) {
    if (*s != '\\') {
      *out++ = *s++;
      continue;
    }
    ++s;
    const char c = *s++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out++ = c;
        break;
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        if (end - s < 4) return RurereCrashJSON_ERROR_INCOMPLETE;
        unsigned codePoint;
        if (!readHex4(s, &codePoint)) return RurereCrashJSON_ERROR_INVALID_CHARACTER;
        s += 4;
        // The second half of a surrogate pair has no meaning without the first, so one met here is
        // refused.
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
          return RurereCrashJSON_ERROR_INVALID_CHARACTER;
        // Characters above 0xFFFF are written as two escapes. The pair d83d and de00 gives 0x10000
        // + (0x3D << 10) + 0x200, which is 0x1F600.
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          if (end - s < 6) return RurereCrashJSON_ERROR_INCOMPLETE;
          unsigned low;
          if (s[0] != '\\' || s[1] != 'u' || !readHex4(s + 2, &low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return RurereCrashJSON_ERROR_INVALID_CHARACTER;
          }
          s += 6;
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        // An escape that reached past the closing quote cannot be valid: the
        // quote is no hex digit, so readHex4 failed above.
        out = writeUTF8(out, codePoint);
        break;
      }
      default:
        return RurereCrashJSON_ERROR_INVALID_CHARACTER;
    }
  }
  *out = '\0';
  context->bufferPtr = close + 1;
  return RurereCrashJSON_OK;
}

// Reports an integer if the digits fit 64 bits, and otherwise a double. The caller has seen a
// minus sign or a digit at bufferPtr, so the first byte can be read unchecked. The sign is kept
// apart from the digits throughout and applied at the end.
int decodeNumber(DecodeContext* context, const char* name) {
  const char* p = context->bufferPtr;
  const char* const end = context->bufferEnd;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p >= end) return RurereCrashJSON_ERROR_INCOMPLETE;
  if (!isDigit(*p)) return RurereCrashJSON_ERROR_INVALID_CHARACTER;
  const char* const digitsStart = p;
  std::uint64_t value = 0;
  bool overflowed = false;
  for (; p < end && isDigit(*p); ++p) {
    if (overflowed) continue;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // The constant is the largest 64-bit value divided by ten; above it the multiplication would
    // wrap. At exactly that value only the last digit decides: 18446744073709551615 still fits,
    // while a final 6 wraps to 0 and is caught by the second comparison.
    if (value > 0x1999999999999999ULL || value * 10 + digit < value * 10) {
      overflowed = true;
      // The remaining digits are still passed over, so that p ends up behind the integer part for
      // the conversion to a double.
      continue;
    }
    value = value * 10 + digit;
  }
  // Digits that touch the end of the data may be cut short, so a number counts as complete only
  // when another byte follows it.
  if (p >= end) {
    context->bufferPtr = p;
    return RurereCrashJSON_ERROR_INCOMPLETE;
  }
  const bool fraction = *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-';
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!overflowed && !fraction) {
    if (!negative) {
      context->bufferPtr = p;
      // The signed callback is preferred, and the unsigned one gets only values above the signed
      // maximum, from 9223372036854775808 up.
      if (value <= kSignedMax) {
        return context->callbacks->onIntegerElement(name, static_cast<std::int64_t>(value),
                                                    context->userData);
      }
      return context->callbacks->onUnsignedIntegerElement(name, value, context->userData);
    }
    // The negative range reaches one further than the positive. That last value,
    // -9223372036854775808, cannot be made by negating a signed number, so it is chosen directly.
    // Anything lower goes on to the double.
    if (value <= kSignedMax + 1) {
      context->bufferPtr = p;
      const std::int64_t signedValue = value == kSignedMax + 1
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(value);
      return context->callbacks->onIntegerElement(name, signedValue, context->userData);
    }
  }
  while (p < end &&
         (isDigit(*p) || *p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E')) {
    ++p;
  }
  if (p >= end) {
    context->bufferPtr = p;
    return RurereCrashJSON_ERROR_INCOMPLETE;
  }
  const int length = static_cast<int>(p - digitsStart);
  // Number text shares the string buffer, so it has the same length limit and overwrites the last
  // string value.
  if (length >= context->stringBufferLength) return RurereCrashJSON_ERROR_DATA_TOO_LONG;
  std::memcpy(context->stringBuffer, digitsStart, static_cast<std::size_t>(length));
  context->stringBuffer[length] = '\0';
  double number = 0;
  const auto [parsedEnd, ec] =
      std::from_chars(context->stringBuffer, context->stringBuffer + length, number);
  // For example, 1e400 becomes infinity and 1e-400 becomes zero. The encoder then writes an
  // infinity as null.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the exponent's sign.
    const char* exponent = std::strpbrk(context->stringBuffer, "eE");
    const bool tiny = exponent != nullptr && exponent[1] == '-';
    number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    number = 0;
  }
  (void)parsedEnd;
  context->bufferPtr = p;
  return context->callbacks->onFloatingPointElement(name, negative ? -number : number,
                                                    context->userData);
}

// The first letter picks the word, and decodeScalar lets only t, f and n through, so the default
// case is null. bufferPtr moves only after the whole word has matched.
int decodeLiteral(DecodeContext* context, const char* name) {
  const char* p = context->bufferPtr;
  const auto available = context->bufferEnd - p;
  auto matches = [&](const char* word, std::ptrdiff_t length) -> int {
    if (available < length) return RurereCrashJSON_ERROR_INCOMPLETE;
    if (std::memcmp(p, word, static_cast<std::size_t>(length)) != 0) {
      return RurereCrashJSON_ERROR_INVALID_CHARACTER;
    }
    context->bufferPtr = p + length;
    return RurereCrashJSON_OK;
  };
  switch (*p) {
    case 't':
      if (const int result = matches("true", 4)) return result;
      return context->callbacks->onBooleanElement(name, true, context->userData);
    case 'f':
      if (const int result = matches("false", 5)) return result;
      return context->callbacks->onBooleanElement(name, false, context->userData);
    default:
      if (const int result = matches("null", 4)) return result;
      return context->callbacks->onNullElement(name, context->userData);
  }
}

// The first byte alone decides the kind of value; skipWhitespace has made sure that it is there. A
// string handed to the callback lives in the shared buffer and is overwritten by a later string or
// floating-point value.
int decodeScalar(DecodeContext* context, const char* name) {
  const char c = *context->bufferPtr;
  if (c == '"') {
    if (const int result =
            decodeString(context, context->stringBuffer, context->stringBufferLength)) {
      return result;
    }
    return context->callbacks->onStringElement(name, context->stringBuffer, context->userData);
  }
  if (c == 't' || c == 'f' || c == 'n') return decodeLiteral(context, name);
  if (c == '-' || isDigit(c)) return decodeNumber(context, name);
  return RurereCrashJSON_ERROR_INVALID_CHARACTER;
}

// Decodes one element (the top-level one named `topName`) without recursion,
// so that nesting costs no stack beyond one byte per level.
int decodeElement(DecodeContext* context, const char* topName) {
  char isObject[RURERECRASH_JSON_MAX_CONTAINER_DEPTH];
  int depth = 0;
  // Points at topName, at the name buffer, or at nothing for an array element. Nested members
  // overwrite the name buffer, so a callback must not keep the pointer.
  const char* name = topName;
  const auto* callbacks = context->callbacks;
  for (;;) {
    if (const int result = skipWhitespace(context)) return result;
    const char c = *context->bufferPtr;
    bool justOpened = false;
    if (c == '{' || c == '[') {
      if (depth >= RURERECRASH_JSON_MAX_CONTAINER_DEPTH) return RurereCrashJSON_ERROR_DATA_TOO_LONG;
      // The callback hears of the container before the bracket is consumed; any nonzero result
      // ends the decoding and is returned as it is.
      const int result = c == '{' ? callbacks->onBeginObject(name, context->userData)
                                  : callbacks->onBeginArray(name, context->userData);
      if (result != 0) return result;
      ++context->bufferPtr;
      isObject[depth++] = c == '{' ? 1 : 0;
      justOpened = true;
    } else if (const int result = decodeScalar(context, name)) {
      return result;
    }
    // Find where the next element starts, closing the containers that end.
    for (;;) {
      // Decoding stops right after the top element, and whatever follows it is left unread.
      if (depth == 0) return RurereCrashJSON_OK;
      if (const int result = skipWhitespace(context)) return result;
      // A comma directly after an opening bracket is not consumed, so [,1] fails when the comma is
      // taken for a value.
      if (!justOpened && *context->bufferPtr == ',') {
        ++context->bufferPtr;
        if (const int result = skipWhitespace(context)) return result;
      }
      justOpened = false;
      const bool inObject = isObject[depth - 1] != 0;
      // Several containers may end in a row, as in [[1]], so after closing one the loop looks
      // again at the level above.
      if (*context->bufferPtr == (inObject ? '}' : ']')) {
        ++context->bufferPtr;
        if (const int result = callbacks->onEndContainer(context->userData)) return result;
        --depth;
        continue;
      }
      if (!inObject) {
        name = nullptr;
        break;
      }
      if (const int result =
              decodeString(context, context->nameBuffer, context->nameBufferLength)) {
        return result;
      }
      // The window may move here, which does no harm to the name: it has already been copied out.
      if (const int result = skipWhitespace(context)) return result;
      if (*context->bufferPtr != ':') return RurereCrashJSON_ERROR_INVALID_CHARACTER;
      ++context->bufferPtr;
      name = context->nameBuffer;
      break;
    }
  }
}

int decodeDocument(DecodeContext* context, const char* topName) {
  // onEndData is called only for an element decoded in full; after an error the callbacks hear
  // nothing more.
  if (const int result = decodeElement(context, topName)) return result;
  return context->callbacks->onEndData(context->userData);
}

// ---------------------------------------------------------------- embedding

struct EmbedState {
  RurereCrashJSONEncodeContext* target;
  bool closeLastContainer;
  // File sources only.
  const char* path;
  int fd;
  bool endOfFile;
  char* window;
  int windowSize;
};

int embedBoolean(const char* name, bool value, void* userData) {
  return json_add_boolean(static_cast<EmbedState*>(userData)->target, name, value);
}
int embedFloatingPoint(const char* name, double value, void* userData) {
  return json_add_floating_point(static_cast<EmbedState*>(userData)->target, name, value);
}
int embedInteger(const char* name, std::int64_t value, void* userData) {
  return json_add_integer(static_cast<EmbedState*>(userData)->target, name, value);
}
int embedUnsignedInteger(const char* name, std::uint64_t value, void* userData) {
  return json_add_unsigned_integer(static_cast<EmbedState*>(userData)->target, name, value);
}
int embedNull(const char* name, void* userData) {
  return json_add_null(static_cast<EmbedState*>(userData)->target, name);
}
int embedString(const char* name, const char* value, void* userData) {
  return json_add_string(static_cast<EmbedState*>(userData)->target, name, value, -1);
}
int embedBeginObject(const char* name, void* userData) {
  return json_begin_object(static_cast<EmbedState*>(userData)->target, name);
}
int embedBeginArray(const char* name, void* userData) {
  return json_begin_array(static_cast<EmbedState*>(userData)->target, name);
}
int embedEndContainer(void* userData) {
  auto* state = static_cast<EmbedState*>(userData);
  // Levels 1 and 2 stay open unless asked, so that the caller can go on
  // adding members to the embedded document.
  if (state->closeLastContainer || state->target->containerLevel >= 3) {
    return json_end_container(state->target);
  }
  return RurereCrashJSON_OK;
}
int embedEndData(void*) {
  return RurereCrashJSON_OK;
}

constexpr RurereCrashJSONDecodeCallbacks kEmbedCallbacks = {
    embedBoolean, embedFloatingPoint, embedInteger,    embedUnsignedInteger, embedNull,
    embedString,  embedBeginObject,   embedBeginArray, embedEndContainer,    embedEndData,
};

// Refills the file window at a token boundary when less than half of it is
// unread. The window is twice the largest token the buffers accept, so a
// token never straddles its end before the end of the file.
void updateDecoder_readFile(DecodeContext* context) {
  auto* state = static_cast<EmbedState*>(context->refillData);
  if (state->endOfFile) return;
  const int unread = static_cast<int>(context->bufferEnd - context->bufferPtr);
  // Leaves the window alone while at least half is unread, which keeps the number of reads and
  // moves low.
  if (unread >= state->windowSize / 2) return;
  // The unread rest goes to the front, and the ranges may overlap, hence memmove. With 300 of 2048
  // bytes unread, up to 1748 new ones are read in behind them.
  std::memmove(state->window, context->bufferPtr, static_cast<std::size_t>(unread));
  context->bufferPtr = state->window;
  context->bufferEnd = state->window + unread;
  const int wanted = state->windowSize - unread;
  ssize_t got;
  do {
    got = ::read(state->fd, state->window + unread, static_cast<std::size_t>(wanted));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    RURERECRASH_LOG_ERROR("Error reading file %s: %s", state->path, rurerecrash_strerror(errno));
    // A failed read is treated like the end of the file: what is already in the window is still
    // decoded, and a document cut off there ends as incomplete.
    state->endOfFile = true;
    return;
  }
  if (got == 0) state->endOfFile = true;
  context->bufferEnd += got;
}

int embed(RurereCrashJSONEncodeContext* target, const char* name, DecodeContext* decoder,
          EmbedState* state) {
  // Taken before decoding, so that only containers the embedded document opened are closed below,
  // never the caller's own.
  const int startLevel = target->containerLevel;
  const int result = decodeDocument(decoder, name);
  // Also runs after a failed decode, where containers may have been left open partway, so that the
  // caller's document can go on at the level it had. The result stays that of the decoding.
  if (state->closeLastContainer) {
    while (target->containerLevel > startLevel) {
      if (json_end_container(target) != 0) break;
    }
  }
  return result;
}

}  // namespace

int json_decode(const char* data, int length, char* stringBuffer, int stringBufferLength,
                const RurereCrashJSONDecodeCallbacks* callbacks, void* userData, int* errorOffset) {
  // One buffer serves both uses: a quarter for names, the rest for values. With 1000 bytes, a name
  // may take 249 raw bytes and a value 749, each leaving one for the terminator.
  const int nameLength = stringBufferLength / 4;
  DecodeContext context{};
  context.bufferPtr = data;
  // A negative length counts as empty input, which ends as incomplete.
  context.bufferEnd = data + (length > 0 ? length : 0);
  context.nameBuffer = stringBuffer;
  context.nameBufferLength = nameLength;
  context.stringBuffer = stringBuffer + nameLength;
  context.stringBufferLength = stringBufferLength - nameLength;
  context.callbacks = callbacks;
  context.userData = userData;
  const int result = decodeDocument(&context, nullptr);
  // The offset is written only on failure; on success the caller's variable keeps its value.
  if (result != 0 && errorOffset != nullptr) {
    *errorOffset = static_cast<int>(context.bufferPtr - data);
  }
  return result;
}

int json_add_json_element(RurereCrashJSONEncodeContext* context, const char* name,
                          const char* jsonData, int jsonDataLength, bool closeLastContainer) {
  // Fixed buffers on the stack, with no allocation. A name of 100 raw bytes or a value of 5000 no
  // longer fits and ends the embedding as too long, with what came before it already written.
  char nameBuffer[100];
  char valueBuffer[5000];
  // The source is memory, so the file fields are only placeholders: the decoder gets no refill
  // function and never looks at them.
  EmbedState state{context, closeLastContainer, nullptr, -1, true, nullptr, 0};
  DecodeContext decoder{};
  decoder.bufferPtr = jsonData;
  decoder.bufferEnd = jsonData + (jsonDataLength > 0 ? jsonDataLength : 0);
  decoder.nameBuffer = nameBuffer;
  decoder.nameBufferLength = sizeof nameBuffer;
  decoder.stringBuffer = valueBuffer;
  decoder.stringBufferLength = sizeof valueBuffer;
  decoder.callbacks = &kEmbedCallbacks;
  decoder.userData = &state;
  return embed(context, name, &decoder, &state);
}

int json_add_json_from_file(RurereCrashJSONEncodeContext* context, const char* name,
                            const char* filename, bool closeLastContainer) {
  char window[2048];
  char nameBuffer[100];
  char valueBuffer[500];
  EmbedState state{context, closeLastContainer, filename, -1, false, window, sizeof window};
  do {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread in the
    // meantime.
    state.fd = ::open(filename, O_RDONLY | O_CLOEXEC);
  } while (state.fd < 0 && errno == EINTR);
  if (state.fd < 0) {
    RURERECRASH_LOG_ERROR("Error reading file %s: %s", filename, rurerecrash_strerror(errno));
    // Nothing has been written to the output yet, so the caller can go on as if the element had
    // not been asked for.
    return RurereCrashJSON_ERROR_INCOMPLETE;
  }
  DecodeContext decoder{};
  // Starts with an empty window; the first skipWhitespace in decodeElement fills it.
  decoder.bufferPtr = window;
  decoder.bufferEnd = window;
  decoder.nameBuffer = nameBuffer;
  decoder.nameBufferLength = sizeof nameBuffer;
  decoder.stringBuffer = valueBuffer;
  decoder.stringBufferLength = sizeof valueBuffer;
  decoder.callbacks = &kEmbedCallbacks;
  decoder.userData = &state;
  decoder.refill = updateDecoder_readFile;
  decoder.refillData = &state;
  const int result = embed(context, name, &decoder, &state);
  ::close(state.fd);
  return result;
}
