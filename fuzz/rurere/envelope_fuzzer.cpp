// Arbitrary bytes as a stored envelope file, a stored session, a stored app
// state and a baggage header. Nothing may crash, throw or read past the
// data; an envelope that reads must write back and read again to the same
// items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "telemetry/rurere/app_state/app_state.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using rurere::RurereSerialization;
  const std::span<const std::uint8_t> bytes(data, size);

  std::string error;
  const auto envelope = RurereSerialization::envelopeWithData(bytes, &error);
  if (envelope) {
    if (envelope->items().empty()) std::abort();
    const auto written = RurereSerialization::dataWithEnvelope(*envelope);
    if (!written) std::abort();
    const auto again = RurereSerialization::envelopeWithData(*written);
    if (!again || again->items().size() != envelope->items().size()) std::abort();
    for (std::size_t i = 0; i < envelope->items().size(); ++i) {
      const auto& a = *envelope->items()[i];
      const auto& b = *again->items()[i];
      if (a.data() != b.data() || a.header()->type() != b.header()->type()) std::abort();
      if (a.header()->length() != a.data().size()) std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }

  if (const auto session = RurereSerialization::sessionWithData(bytes)) {
    // A stored session writes back to JSON that reads again.
    const auto json = RurereSerialization::dataWithSession(*session);
    if (!json || !RurereSerialization::sessionWithData(*json)) std::abort();
  }
  if (const auto state = RurereSerialization::appStateWithData(bytes)) {
    const auto json = RurereSerialization::dataWithJSONObject(state->serialize());
    if (!json || !RurereSerialization::appStateWithData(*json)) std::abort();
  }
  (void)RurereSerialization::levelFromData(bytes);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto baggage = RurereSerialization::decodeBaggage(text);
  // Encoding is total and bounded.
  if (RurereSerialization::baggageEncodedDictionary(baggage).size() > 8192) std::abort();
  return 0;
}
