/*
 * Builds the series key for a tag set and the line-based text for flushed metrics. The encoder
 * walks the buckets in timestamp order and passes each name of a line through its own filter: keys
 * get replacements, units and tag names lose characters, tag values are escaped. The filters keep
 * line feeds and "|" out of those parts, so a key, unit or tag cannot end a line or field early.
 */
#include "telemetry/rurere/metrics/statsd.h"

namespace rurere {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t codePoint = 0;
  if ((lead & 0xE0) == 0xC0) {
    // Each case also sets the smallest code point that needs this length, so that an overlong
    // spelling is refused below: C0 80 decodes to 0, which is under 0x80.
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking first also keeps the loop's
  // reads in bounds.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
  // UTF-8 does not allow surrogates, even when their bytes are well formed.
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

}  // namespace

std::string metric_tags_key(const MetricTags& tags) {
  std::string out;
  for (const auto& [name, value] : tags) {  // std::map: already sorted by name
    if (!out.empty()) out += ',';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string statsd_sanitize_key(std::string_view key) {
  std::string out;
  // Set while inside a run of replaced characters: "a  b" gives "a_b", but "a _b" gives "a__b",
  // because a literal underscore ends the run.
  bool inRun = false;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || c == '_' || c == '.' || c == '-') {
      out += ch;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

std::string statsd_sanitize_unit(std::string_view unit) {
  std::string out;
  for (const char ch : unit) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || c == '_') out += ch;
  }
  return out;
}

std::string statsd_sanitize_tag_name(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || c == '_' || c == '/' || c == '.' || c == '-') out += ch;
  }
  return out;
}

std::string statsd_escape_tag_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const char ch = value[i];
    switch (ch) {
      case '\\':
        out += "\\\\\\\\";
        break;
      case '\n':
        out += "\\\\n";
        break;
      case '\r':
        out += "\\\\r";
        break;
      case '\t':
        out += "\\\\t";
        break;
      case '|':
        out += "\\\\u{7c}";
        break;
      case ',':
        out += "\\\\u{2c}";
        break;
      default: {
        const auto length = utf8SequenceLength(value, i);
        // Replacing one byte and moving on by one keeps a valid character right after it: 61 FF 62
        // gives "a", U+FFFD, "b".
        if (length == 0) {
          out += "\xEF\xBF\xBD";
          ++i;
          continue;
        }
        out.append(value.substr(i, length));
        i += length;
        // The index is already past the whole sequence, so the ++i after the switch must be
        // skipped.
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::vector<std::uint8_t> statsd_encode_buckets(const MetricBuckets& buckets) {
  std::string text;
  for (const auto& [timestamp, metrics] : buckets) {
    for (const auto& metric : metrics) {
      if (!metric) continue;
      text += statsd_sanitize_key(metric->key());
      text += '@';
      text += statsd_sanitize_unit(metric->unitText());
      // All values of a metric share its line, each with its own colon: 1 and 2 give ":1:2".
      for (const auto& value : metric->serialize()) {
        text += ':';
        text += value;
      }
      text += '|';
      text += metric_type_raw_value(metric->type());
      if (!metric->tags().empty()) {
        text += "|#";
        bool first = true;
        for (const auto& [name, value] : metric->tags()) {
          if (!first) text += ',';
          first = false;
          text += statsd_sanitize_tag_name(name);
          text += ':';
          text += statsd_escape_tag_value(value);
        }
      }
      text += "|T";
      text += std::to_string(timestamp);
      text += '\n';
    }
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace rurere
