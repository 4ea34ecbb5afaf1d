#include "telemetry/rurere/performance/span_id.h"

#include <algorithm>

#include "platform/runtime/no_destructor.h"

namespace rurere {

RurereSpanId::RurereSpanId() : RurereSpanId(RurereId()) {}

// The identifier's text is the UUID's digits in lower case without hyphens,
// so its first 16 characters are the span id.
RurereSpanId::RurereSpanId(const RurereId& uuid) : value_(uuid.rurereIdString().substr(0, 16)) {}

RurereSpanId RurereSpanId::initWithValue(std::string_view value) {
  if (value.size() != 16) return empty();
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return RurereSpanId(Raw{}, std::move(lower));
}

const RurereSpanId& RurereSpanId::empty() {
  // Never destroyed: threads still make spans while the process exits.
  static const platform::NoDestructor<RurereSpanId> instance(
      RurereSpanId(Raw{}, std::string(16, '0')));
  return instance.get();
}

}  // namespace rurere
