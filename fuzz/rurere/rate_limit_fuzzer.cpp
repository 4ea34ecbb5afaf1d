// Arbitrary text as "X-Rurere-Rate-Limits" and "Retry-After" header values.
// Nothing may crash or throw; every parsed limit lies after now and no more
// than the largest valid duration ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "telemetry/rurere/transport/rate_limits.h"

namespace {

class FixedClock final : public rurere::RurereCurrentDateProvider {
 public:
  rurere::RurereDate date() const override {
    return rurere::RurereDate(std::chrono::seconds(1714979289));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto clock = std::make_shared<FixedClock>();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const rurere::RurereRateLimitParser parser(clock);
  for (const auto& [category, date] : parser.parse(text)) {
    if (category > 10) std::abort();
    if (date <= clock->date() || date > clock->date() + std::chrono::seconds(2147483648LL)) {
      std::abort();
    }
  }

  const rurere::RurereRetryAfterHeaderParser retryAfter(rurere::RurereHttpDateParser{}, clock);
  (void)retryAfter.parse(text);
  return 0;
}
