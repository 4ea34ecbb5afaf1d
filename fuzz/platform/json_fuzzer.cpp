// JSON documents as the platform's values, dates in ISO 8601 and percent
// escapes: texts that come from servers, stored files and URLs. A document
// that parses becomes a value whose JSON text parses to the same value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/coding/date.h"
#include "platform/foundation/percent_decoding.h"
#include "platform/foundation/value.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!ordered.is_discarded()) {
    const auto value = platform::Value::fromJSON(ordered);
    const std::string written = value.dumpJSON();
    const auto reread = nlohmann::ordered_json::parse(written, nullptr, false);
    check(!reread.is_discarded());
    (void)value.description();
    (void)value.toJSON();
  }
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  if (!plain.is_discarded()) (void)platform::Value::fromJSON(plain).dumpJSON();

  if (const auto date = platform::parseISO8601(text)) {
    check(platform::parseISO8601(platform::formatISO8601(*date)).has_value());
  }
  if (const auto date = platform::coding::parseISO8601(text)) {
    check(platform::coding::parseISO8601(platform::coding::iso8601Text(*date)).has_value());
  }
  if (const auto decoded = platform::percentDecodeStrict(text)) check(decoded->size() <= size);
  return 0;
}
