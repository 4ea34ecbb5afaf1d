#include "telemetry/rurere/performance/span_id.h"

#include <algorithm>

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
  static const RurereSpanId instance(Raw{}, std::string(16, '0'));
  return instance;
}

}  // namespace rurere
