// RurereSerialization: the SDK's shared codecs: the guarded JSON writer, the
// envelope writer and reader, the readers of stored sessions, app state and
// event payloads, and the "baggage" header text. Stateless; any thread.
// Readers report failure by an empty result and one error log line; nothing
// throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/event_level.h"

namespace rurere {

class RurereAppState;
class RurereEnvelope;
class RurereReplayRecording;
class RurereSession;

class RurereSerialization final {
 public:
  using Data = std::vector<std::uint8_t>;
  using Bytes = std::span<const std::uint8_t>;

  RurereSerialization() = delete;

  // True for a dictionary or array whose keys are texts and whose values are
  // null, booleans, finite numbers, texts, arrays and dictionaries of those.
  static bool isValidJSONObject(const platform::Value& value);

  // Compact UTF-8 JSON in the dictionary's order; none (logged) for a
  // dictionary that is not valid JSON.
  static std::optional<Data> dataWithJSONObject(const platform::ValueDictionary& dictionary);
  // The same for a top-level array or dictionary.
  static std::optional<Data> dataWithJSONValue(const platform::Value& value);

  static std::optional<Data> dataWithSession(const RurereSession& session);
  // None for bytes that are not a session, or a session without release.
  static std::shared_ptr<RurereSession> sessionWithData(Bytes data);
  static std::shared_ptr<RurereAppState> appStateWithData(Bytes data);
  // The parsed JSON value, or none.
  static std::optional<platform::Value> deserializeEventEnvelopeItem(Bytes data);
  // The "level" of an event payload; error when missing or unreadable.
  static RurereEventLevel levelFromData(Bytes data);
  // The recording's header JSON, 0x0A, then its JSON value.
  static Data dataWithReplayRecording(const RurereReplayRecording& recording);

  // The envelope's bytes: header line, then per item 0x0A, item header line,
  // 0x0A and the payload. None (logged) when a header is not valid JSON.
  static std::optional<Data> dataWithEnvelope(const RurereEnvelope& envelope);
  // nullptr for bytes that are not an envelope. `error` (when given) receives
  // the first reason reading stopped, also when it kept the items before a
  // broken one; it is empty when every byte was read.
  static std::shared_ptr<RurereEnvelope> envelopeWithData(Bytes data, std::string* error = nullptr);

  // "key=value" pairs, percent-encoded, at most 8192 characters in all,
  // sorted and joined by ",".
  static std::string baggageEncodedDictionary(const platform::ValueDictionary& dictionary);
  // The entries of a baggage text; values percent-decoded, keys as written.
  static platform::ValueDictionary decodeBaggage(std::optional<std::string_view> baggage);
};

}  // namespace rurere
