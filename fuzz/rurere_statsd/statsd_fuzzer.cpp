// Metric keys, units, tag names and tag values from arbitrary bytes: every
// statsd line must stay one well-formed line whatever the caller passed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/rurere/metrics/statsd.h"

namespace {

// The trap ends the process at the failed condition, so the fuzzer keeps the input as a crash.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Letters and digits must be ASCII. An empty text passes, so emptiness needs its own check.
bool allowedIn(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Splits the input at NUL bytes into up to four pieces.
std::string piece(std::string_view& rest) {
  // Without a NUL, end is npos and the piece takes all that is left: "a\0b" gives "a", "b" and
  // then two empty strings.
  const auto end = rest.find('\0');
  std::string out(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto key = piece(rest);
  const auto unit = piece(rest);
  const auto tagName = piece(rest);
  const auto tagValue = piece(rest);

  const auto sanitizedKey = rurere::statsd_sanitize_key(key);
  check(allowedIn(sanitizedKey, "_.-"));
  // Bad characters must be replaced rather than all dropped, or a key such as "!!" would become
  // empty.
  check(sanitizedKey.empty() == key.empty());
  check(allowedIn(rurere::statsd_sanitize_unit(unit), "_"));
  check(allowedIn(rurere::statsd_sanitize_tag_name(tagName), "_/.-"));
  const auto escaped = rurere::statsd_escape_tag_value(tagValue);
  check(escaped.find_first_of("|,\n\r\t") == std::string::npos);

  // The raw strings go in here, so the encoder has to do the cleaning itself.
  auto metric = std::make_shared<rurere::CounterMetric>(
      1, key, std::make_shared<rurere::RurereMeasurementUnit>(unit),
      rurere::MetricTags{{tagName, tagValue}});
  const auto bytes = rurere::statsd_encode_buckets({{10, {metric}}});
  const std::string line(bytes.begin(), bytes.end());
  check(!line.empty() && line.back() == '\n');
  // With the check above, this proves a single newline: "a\nb\n" finds 1 where 3 is needed.
  check(line.find('\n') == line.size() - 1);
  return 0;
}
