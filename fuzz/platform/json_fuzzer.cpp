// JSON documents as the platform's values and as typed replies (the decoder
// that reads server replies and stored entries, with the strategies the
// account and customer APIs use), dates in ISO 8601 and percent escapes:
// texts that come from servers, stored files, the keyring and URLs. A document
// that parses becomes a value whose JSON text parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding/date.h"
#include "platform/coding/decoder.h"
#include "platform/coding/errors.h"
#include "platform/coding/json_decoder.h"
#include "platform/foundation/percent_decoding.h"
#include "platform/foundation/value.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The shape of a typical reply: nested objects, texts, numbers, dates, bytes
// and an optional list.
struct Reply {
  struct Item {
    std::string id;
    double amount = 0;
    platform::coding::Date when;
    static Item decode(platform::coding::Decoder& decoder) {
      auto container = decoder.container();
      Item item;
      item.id = container.decode<std::string>("id");
      item.amount = container.decode<double>("amount");
      item.when = container.decode<platform::coding::Date>("when");
      return item;
    }
  };
  Item data;
  std::optional<std::vector<std::int64_t>> counts;
  std::optional<platform::coding::Data> blob;
  std::optional<bool> flag;
  static Reply decode(platform::coding::Decoder& decoder) {
    auto container = decoder.container();
    Reply reply;
    reply.data = container.decode<Item>("data");
    reply.counts = container.decodeIfPresent<std::vector<std::int64_t>>("counts");
    reply.blob = container.decodeIfPresent<platform::coding::Data>("blob");
    reply.flag = container.decodeIfPresent<bool>("flag_value");
    return reply;
  }
};

void decodeTyped(std::string_view text) {
  using platform::coding::JSONDecoder;
  JSONDecoder plain;
  JSONDecoder snake;
  snake.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase();
  snake.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::secondsSince1970();
  JSONDecoder iso;
  iso.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601();
  iso.nonConformingFloatDecodingStrategy = {true, "inf", "-inf", "nan"};
  for (const JSONDecoder* decoder : {&plain, &snake, &iso}) {
    try {
      (void)decoder->decode<Reply>(text);
    } catch (const platform::coding::DecodingError&) {
    }
  }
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

  decodeTyped(text);

  if (const auto date = platform::parseISO8601(text)) {
    check(platform::parseISO8601(platform::formatISO8601(*date)).has_value());
  }
  if (const auto date = platform::coding::parseISO8601(text)) {
    check(platform::coding::parseISO8601(platform::coding::iso8601Text(*date)).has_value());
  }
  if (const auto decoded = platform::percentDecodeStrict(text)) check(decoded->size() <= size);
  return 0;
}
