/*
 * Builds the outgoing baggage header by laying the SDK's own entries over those the request
 * already carries, then encoding the merged dictionary.
 */
#include "telemetry/rurere/performance/baggage.h"

#include "telemetry/rurere/transport/serialization.h"

namespace rurere {

// Inside the parentheses, sampled and replayId name the parameters, which hide the members of the
// same name.
RurereBaggage::RurereBaggage(
    RurereId traceId, std::optional<std::string> publicKey, std::optional<std::string> releaseName,
    std::optional<std::string> environment, std::optional<std::string> transaction,
    std::optional<std::string> userSegment, std::optional<std::string> sampleRate,
    std::optional<std::string> sampled, std::optional<std::string> replayId)
    : sampled(std::move(sampled)),
      replayId(std::move(replayId)),
      traceId_(traceId),
      publicKey_(std::move(publicKey)),
      releaseName_(std::move(releaseName)),
      environment_(std::move(environment)),
      transaction_(std::move(transaction)),
      userSegment_(std::move(userSegment)),
      sampleRate_(std::move(sampleRate)) {}

std::string RurereBaggage::toHTTPHeaderWithOriginalBaggage(
    const std::optional<platform::ValueDictionary>& originalBaggage) const {
  platform::ValueDictionary entries = originalBaggage.value_or(platform::ValueDictionary());
  // Set after the original entries are copied in, so the SDK's trace id replaces an existing one.
  entries.set("rurere-trace_id", traceId_.rurereIdString());
  if (publicKey_) {
    entries.set("rurere-public_key", *publicKey_);
  } else {
    // Unlike the optional entries below, a missing public key also removes the one already in the
    // original baggage.
    entries.erase("rurere-public_key");
  }
  const auto setIfPresent = [&entries](std::string_view key,
                                       const std::optional<std::string>& value) {
    // An absent value leaves the original entry alone: with no sample rate here, an incoming
    // "rurere-sample_rate" of "0.5" is passed on unchanged.
    if (value) entries.set(platform::Value(key), *value);
  };
  setIfPresent("rurere-release", releaseName_);
  setIfPresent("rurere-environment", environment_);
  setIfPresent("rurere-transaction", transaction_);
  setIfPresent("rurere-user_segment", userSegment_);
  setIfPresent("rurere-sample_rate", sampleRate_);
  setIfPresent("rurere-sampled", sampled);
  setIfPresent("rurere-replay_id", replayId);
  return RurereSerialization::baggageEncodedDictionary(entries);
}

}  // namespace rurere
