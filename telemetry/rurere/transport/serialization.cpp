/*
 * Converts between the SDK's objects and bytes or header text. Writers pass through one validity
 * check before any JSON is produced, and readers pass through one parser that first limits nesting
 * depth. The envelope writer and reader mirror each other: a header line, then items made of a
 * header line and a raw payload whose extent is known only from the item header's length. The
 * baggage functions work on percent-encoded text instead of JSON. No state is kept between calls,
 * and failures end in an empty result, a fallback value or the part read so far.
 */
#include "telemetry/rurere/transport/serialization.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/foundation/percent_decoding.h"
#include "telemetry/rurere/app_state/app_state.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/replay_recording.h"

namespace rurere {
namespace {

constexpr std::size_t kMaxBaggageLength = 8192;

// Messages the readers write without the file-and-line prefix.
void logBare(const std::string& message) {
  if (RurereLog::willLogAtLevel(RurereEventLevel::error)) {
    RurereLog::logWithMessage(message, RurereEventLevel::error);
  }
}

constexpr std::size_t kMaxJSONDepth = 512;

// The deepest nesting of arrays and objects outside strings. The value tree
// is built and torn down recursively, so a hostile file must not reach it
// with thousands of levels.
std::size_t nestingDepth(RurereSerialization::Bytes data) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const auto byte : data) {
    if (inString) {
      // An escaped character can't end the string: the quote in \" is skipped, while in \\" the
      // second backslash is the escaped one and the quote does close.
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
    } else if (byte == '"') {
      inString = true;
    } else if (byte == '[' || byte == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((byte == ']' || byte == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // to a huge value.
      --depth;
    }
  }
  return deepest;
}

// Parses JSON. The error names the kind and position only: parser messages
// quote input bytes, which may be secrets.
std::optional<platform::Value> parseJSON(RurereSerialization::Bytes data, std::string* error) {
  // Must come before the parse, since the recursion it prevents would already happen there. 512
  // levels pass, 513 do not.
  if (nestingDepth(data) > kMaxJSONDepth) {
    if (error) *error = "JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels";
    return std::nullopt;
  }
  try {
    return platform::Value::fromJSON(nlohmann::ordered_json::parse(data.begin(), data.end()));
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from the exception type caught below, so it has to be caught first; only
    // it carries a byte position.
    if (error) {
      *error = "JSON parse error " + std::to_string(e.id) + " at byte " + std::to_string(e.byte);
    }
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = "JSON error " + std::to_string(e.id);
  }
  return std::nullopt;
}

// Checks a value inside a container and calls isValidJSONObject() for nested ones, so the two
// recurse through the whole tree. Scalars are accepted here but not at the top level.
bool isValidJSONValue(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::null:
    case platform::Value::Kind::boolean:
    case platform::Value::Kind::integer:
    case platform::Value::Kind::unsignedInteger:
    case platform::Value::Kind::string:
      return true;
    case platform::Value::Kind::real:
      // JSON has no notation for NaN or infinity, so a single such number makes the whole tree
      // invalid.
      return std::isfinite(*value.doubleValue());
    case platform::Value::Kind::array:
    case platform::Value::Kind::dictionary:
      return RurereSerialization::isValidJSONObject(value);
    default:
      return false;
  }
}

// Explicit ranges keep the result independent of the locale, unlike isalnum(). Everything else is
// escaped, including the ',' and '=' that separate baggage entries.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed, and a byte above 0x7F would then shift to a negative index into
    // kHex. As unsigned, 0xC3 gives kHex[12] and kHex[3], so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      result.push_back(ch);
    } else {
      result.push_back('%');
      result.push_back(kHex[c >> 4]);
      result.push_back(kHex[c & 0x0F]);
    }
  }
  return result;
}

// Decodes each sequence to its code point, because the bit patterns of the bytes alone don't rule
// out overlong forms or surrogates. An empty text is valid.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte. Text that ends inside a sequence fails
    // here, before the loop could read past the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = code << 6 | (next & 0x3F);
    }
    const std::uint32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    // A code below the minimum for its length is an overlong form: C0 AF decodes to 0x2F, which
    // needs only one byte. Surrogates and codes above 0x10FFFF are not valid in UTF-8 either.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// None when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecodeUTF8(std::string_view text) {
  auto result = platform::percentDecodeStrict(text);
  if (!result || !isValidUTF8(*result)) return std::nullopt;
  return result;
}

// Gives baggage keys and values their plain text before encoding: strings unquoted, true as "1"
// and false as "0".
std::string textDescription(const platform::Value& value) {
  if (const auto* text = value.string()) return *text;
  if (value.isBool()) return *value.boolValue() ? "1" : "0";
  return value.description();
}

}  // namespace

// A scalar at the top level is refused, while an empty array or dictionary is valid. Keys are
// checked because a dictionary here is keyed by values, which need not be texts.
bool RurereSerialization::isValidJSONObject(const platform::Value& value) {
  if (const auto* array = value.arrayValue()) {
    return std::all_of(array->begin(), array->end(), isValidJSONValue);
  }
  if (const auto* dict = value.dictionaryValue()) {
    return std::all_of(dict->begin(), dict->end(), [](const auto& entry) {
      return entry.first.isString() && isValidJSONValue(entry.second);
    });
  }
  return false;
}

std::optional<RurereSerialization::Data> RurereSerialization::dataWithJSONValue(
    const platform::Value& value) {
  if (!isValidJSONObject(value)) {
    RURERE_LOG_ERROR("Dictionary is not a valid JSON object.");
    return std::nullopt;
  }
  // The check above doesn't look at the bytes inside strings, so writing can still fail; an
  // exception becomes an empty result here and doesn't reach the caller.
  try {
    const std::string text = value.dumpJSON();
    return Data(text.begin(), text.end());
  } catch (const std::exception& e) {
    RURERE_LOG_ERROR(std::string("Internal error while serializing JSON: ") + e.what());
    return std::nullopt;
  }
}

std::optional<RurereSerialization::Data> RurereSerialization::dataWithJSONObject(
    const platform::ValueDictionary& dictionary) {
  return dataWithJSONValue(platform::Value(dictionary));
}

std::optional<RurereSerialization::Data> RurereSerialization::dataWithSession(
    const RurereSession& session) {
  return dataWithJSONObject(session.serialize());
}

std::shared_ptr<RurereSession> RurereSerialization::sessionWithData(Bytes data) {
  std::string error;
  const auto json = parseJSON(data, &error);
  if (!json) {
    logBare("Failed to deserialize session data " + error);
    return nullptr;
  }
  const auto* dict = json->dictionaryValue();
  // JSON that is not a dictionary takes the same path as a dictionary the session refuses: a null
  // session, logged and dropped below.
  auto session = dict ? RurereSession::initWithJSONObject(*dict) : nullptr;
  if (!session) {
    RURERE_LOG_ERROR("Failed to initialize session from dictionary. Dropping it.");
    return nullptr;
  }
  const auto release = session->releaseName();
  if (!release || release->empty()) {
    logBare("Deserialized session doesn't contain a release name. Dropping it.");
    return nullptr;
  }
  return session;
}

std::shared_ptr<RurereAppState> RurereSerialization::appStateWithData(Bytes data) {
  std::string error;
  const auto json = parseJSON(data, &error);
  if (!json) {
    logBare("Failed to deserialize app state data " + error);
    return nullptr;
  }
  const auto* dict = json->dictionaryValue();
  return dict ? RurereAppState::initWithJSONObject(*dict) : nullptr;
}

std::optional<platform::Value> RurereSerialization::deserializeEventEnvelopeItem(Bytes data) {
  std::string error;
  auto json = parseJSON(data, &error);
  if (!json) logBare("Failed to deserialize envelope item data: " + error);
  return json;
}

RurereEventLevel RurereSerialization::levelFromData(Bytes data) {
  std::string error;
  const auto json = parseJSON(data, &error);
  if (!json) {
    logBare("Failed to retrieve event level from envelope item data: " + error);
    return RurereEventLevel::error;
  }
  const auto* level = json->find("level");
  // A level that is not a text, such as a number, counts as missing.
  if (level == nullptr || level->string() == nullptr) return RurereEventLevel::error;
  return level_from_name(*level->string());
}

RurereSerialization::Data RurereSerialization::dataWithReplayRecording(
    const RurereReplayRecording& recording) {
  // A half that can't be written as JSON becomes empty, but the separating 0x0A is still added, so
  // the result always has at least one byte.
  Data data = dataWithJSONObject(recording.headerForReplayRecording()).value_or(Data());
  data.push_back('\n');
  const auto body = dataWithJSONValue(recording.serialize()).value_or(Data());
  data.insert(data.end(), body.begin(), body.end());
  return data;
}

std::optional<RurereSerialization::Data> RurereSerialization::dataWithEnvelope(
    const RurereEnvelope& envelope) {
  const auto& header = *envelope.header();
  platform::ValueDictionary headerDict;
  if (header.eventId()) headerDict.set("event_id", header.eventId()->rurereIdString());
  if (header.sdkInfo()) {
    // The SDK entries are merged into the top level of the header, which is why the reader hands
    // its whole header dictionary to RurereSdkInfo.
    for (const auto& [key, value] : header.sdkInfo()->serialize()) headerDict.set(key, value);
  }
  if (header.traceContext()) headerDict.set("trace", header.traceContext()->serialize());
  if (header.sentAt) headerDict.set("sent_at", iso8601_string_from_date(*header.sentAt));

  auto data = dataWithJSONObject(headerDict);
  if (!data) {
    RURERE_LOG_ERROR("Envelope header cannot be converted to JSON.");
    return std::nullopt;
  }
  for (const auto& item : envelope.items()) {
    const auto itemHeader = dataWithJSONObject(item->header()->serialize());
    if (!itemHeader) {
      RURERE_LOG_ERROR("Envelope item header cannot be converted to JSON.");
      return std::nullopt;
    }
    data->push_back('\n');
    data->insert(data->end(), itemHeader->begin(), itemHeader->end());
    data->push_back('\n');
    // The payload is appended raw and may contain 0x0A itself. The reader finds its end by the
    // item header's "length", so that number must match the bytes added here.
    data->insert(data->end(), item->data().begin(), item->data().end());
  }
  return data;
}

// Reads the header line, then walks the items by their stated lengths. An unreadable item header
// discards the whole envelope; a missing type or a bad length only stops the walk and keeps the
// items read before it.
std::shared_ptr<RurereEnvelope> RurereSerialization::envelopeWithData(Bytes data,
                                                                      std::string* error) {
  if (error) error->clear();
  const auto fail = [error](const std::string& message, bool bare) {
    if (bare) {
      logBare(message);
    } else {
      RURERE_LOG_ERROR(message);
    }
    // The first reason is the one that stopped the reading.
    if (error && error->empty()) *error = message;
  };

  // The header must be closed by a 0x0A: a header alone, without one, is not accepted.
  const auto newline = std::find(data.begin(), data.end(), std::uint8_t{'\n'});
  if (data.empty() || newline == data.end()) {
    fail("Invalid envelope. No header found.", false);
    return nullptr;
  }
  const std::size_t headerEnd = static_cast<std::size_t>(newline - data.begin());
  std::string parseError;
  const auto headerJSON = parseJSON(data.subspan(0, headerEnd), &parseError);
  if (!headerJSON || !headerJSON->isDictionary()) {
    fail("Failed to parse envelope header " +
             (headerJSON ? std::string("(not a JSON object)") : parseError),
         false);
    // Both messages are logged, but `error` keeps the first, which says what was wrong with the
    // header.
    fail("Invalid envelope. No header found.", false);
    return nullptr;
  }
  const auto& headerDict = *headerJSON->dictionaryValue();
  std::optional<RurereId> eventId;
  if (const auto* id = headerDict.find("event_id")) {
    eventId = RurereId::initWithUUIDString(id->stringOr(""));
  }
  std::optional<RurereSdkInfo> sdkInfo;
  if (headerDict.contains("sdk")) sdkInfo = RurereSdkInfo::initWithDict(headerDict);
  std::shared_ptr<const RurereTraceContext> traceContext;
  if (const auto* trace = headerDict.find("trace"); trace && trace->dictionaryValue()) {
    traceContext = RurereTraceContext::initWithDict(*trace->dictionaryValue());
  }
  auto header =
      std::make_shared<RurereEnvelopeHeader>(eventId, std::move(sdkInfo), std::move(traceContext));
  if (const auto* sentAt = detail::stringAt(headerDict, "sent_at")) {
    header->sentAt = date_from_iso8601_string(*sentAt);
  }

  RurereEnvelope::Items items;
  // At least the header's 0x0A is present, so this can't wrap below zero. If nothing follows it,
  // itemStart is already past `last` and the loop doesn't run.
  const std::size_t last = data.size() - 1;
  std::size_t itemStart = headerEnd + 1;
  std::size_t searchFrom = itemStart;
  while (searchFrom <= last) {
    std::size_t end = searchFrom;
    while (end < last && data[end] != '\n') ++end;
    // The scan stops at the last byte whether or not that is a 0x0A. The header line then takes in
    // the rest of the data, and a closing 0x0A is mere whitespace to the JSON parser.
    const bool toEnd = end == last;
    const std::size_t lineEnd = toEnd ? data.size() : end;
    const auto itemJSON = parseJSON(data.subspan(itemStart, lineEnd - itemStart), &parseError);
    if (!itemJSON || !itemJSON->isDictionary()) {
      fail("Failed to parse envelope item header " +
               (itemJSON ? std::string("(not a JSON object)") : parseError),
           true);
      return nullptr;
    }
    const auto& itemDict = *itemJSON->dictionaryValue();
    const auto* type = detail::stringAt(itemDict, "type");
    if (type == nullptr) {
      fail("Envelope item type is required.", true);
      break;
    }
    // An item header without "length" is treated as length 0, giving an item with an empty
    // payload.
    std::uint64_t length = 0;
    if (const auto* lengthValue = itemDict.find("length")) {
      const auto parsed = lengthValue->uintValue();
      if (!parsed) {
        fail("Envelope item length is not an unsigned integer.", true);
        break;
      }
      length = *parsed;
    }
    if (toEnd && length != 0) {
      fail("Envelope item has no data but header indicates it's length is " +
               std::to_string(length) + ".",
           true);
      break;
    }
    // With toEnd this equals data.size(), otherwise it is at most `last`, so the subtraction below
    // can't wrap. Comparing `length` with the remaining size also avoids payloadStart + length,
    // which a huge length could overflow.
    const std::size_t payloadStart = lineEnd + (toEnd ? 0 : 1);
    // Never read past the data: a truncated payload ends the reading, keeping
    // the complete items before it.
    if (length > data.size() - payloadStart) {
      fail("Envelope item length " + std::to_string(length) + " exceeds the remaining " +
               std::to_string(data.size() - payloadStart) + " bytes.",
           true);
      break;
    }

    std::shared_ptr<const RurereEnvelopeItemHeader> itemHeader;
    // The presence of a "filename" text is what makes an item an attachment; the content type and
    // attachment type are looked at only then.
    if (const auto* filename = detail::stringAt(itemDict, "filename")) {
      const auto* contentType = detail::stringAt(itemDict, "content_type");
      const auto* attachmentType = detail::stringAt(itemDict, "attachment_type");
      itemHeader = std::make_shared<const RurereEnvelopeAttachmentHeader>(
          *type, length, *filename,
          contentType ? std::optional<std::string>(*contentType) : std::nullopt,
          attachment_type_from_name(attachmentType ? *attachmentType : ""));
    } else {
      itemHeader = std::make_shared<const RurereEnvelopeItemHeader>(*type, length);
    }
    // The length was checked against the remaining bytes, so the cast loses nothing.
    const auto payload = data.subspan(payloadStart, static_cast<std::size_t>(length));
    items.push_back(std::make_shared<const RurereEnvelopeItem>(
        std::move(itemHeader), RurereEnvelopeItem::Data(payload.begin(), payload.end())));
    if (toEnd) break;
    // itemStart is the 0x0A after the payload, and the search starts one byte later so that it
    // doesn't stop there at once. With "{}", a 23-byte item header and the payload "hi", the
    // payload starts at 27, itemStart becomes 29 and searchFrom 30. The leading 0x0A in the next
    // header slice is whitespace to the parser. If the payload ended the data, the loop ends.
    itemStart = payloadStart + static_cast<std::size_t>(length);
    searchFrom = itemStart + 1;
  }

  // When the walk stopped at its first item, `error` already holds that reason and this message is
  // only logged.
  if (items.empty()) {
    fail("Envelope has no items.", false);
    return nullptr;
  }
  return std::make_shared<RurereEnvelope>(std::move(header), std::move(items));
}

std::string RurereSerialization::baggageEncodedDictionary(
    const platform::ValueDictionary& dictionary) {
  std::vector<std::string> entries;
  std::size_t total = 0;
  for (const auto& [key, value] : dictionary) {
    std::string entry =
        percentEncode(textDescription(key)) + "=" + percentEncode(textDescription(value));
    // The total includes one separator per accepted entry, so the joined text stays within the
    // limit. An entry that doesn't fit is skipped, not cut, and later ones may still fit: after
    // 5000 characters the total is 5001, so 4000 more are refused but 3191 are taken.
    if (entry.size() + total <= kMaxBaggageLength) {
      total += entry.size() + 1;
      entries.push_back(std::move(entry));
    }
  }
  // Sorting comes after the selection, so the dictionary's order decides what is kept and the
  // encoded text only decides where it stands.
  std::sort(entries.begin(), entries.end());
  std::string result;
  for (const auto& entry : entries) {
    // Every entry has at least its '=', so an empty result means that this is the first one.
    if (!result.empty()) result.push_back(',');
    result += entry;
  }
  return result;
}

platform::ValueDictionary RurereSerialization::decodeBaggage(
    std::optional<std::string_view> baggage) {
  platform::ValueDictionary result;
  if (!baggage || baggage->empty()) return result;
  for (const auto part : detail::split(*baggage, ',')) {
    const auto pieces = detail::split(part, '=');
    // A part needs exactly one '=': "a" and "a=b=c" are skipped. An '=' within a value written by
    // baggageEncodedDictionary() arrives as %3D and doesn't split it.
    if (pieces.size() != 2) continue;
    const platform::Value key{pieces[0]};
    if (const auto value = percentDecodeUTF8(pieces[1])) {
      result.set(key, *value);
    } else {
      // A value that can't be decoded also removes an earlier entry with the same key: "a=1,a=%ZZ"
      // leaves no "a".
      result.erase(key);
    }
  }
  return result;
}

}  // namespace rurere
