// RurereTraceContext: the dynamic-sampling context of a trace that travels in
// envelope headers ("trace") and, as baggage, in outgoing request headers.
// Immutable; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/performance/baggage.h"

namespace rurere {

class RurereScope;
class RurereTracer;

// A sample rate as the trace context carries it: the shortest text that reads
// back as the same rate ("0.5", "1"), whatever the C library's locale.
std::string trace_sample_rate_text(double rate);

class RurereTraceContext final {
 public:
  RurereTraceContext(RurereId traceId, std::string publicKey,
                     std::optional<std::string> releaseName, std::optional<std::string> environment,
                     std::optional<std::string> transaction, std::optional<std::string> userSegment,
                     std::optional<std::string> sampleRate, std::optional<std::string> sampled,
                     std::optional<std::string> replayId);

  // Public key, release and environment from the options; nullptr when the
  // options hold no parsed DSN, since the context cannot exist without a
  // public key.
  static std::shared_ptr<const RurereTraceContext> initWithTraceId(
      const RurereId& traceId, const RurereOptions& options,
      std::optional<std::string> userSegment);

  // The context of the tracer's trace: its trace id, transaction name,
  // sampling decision and the sample rate that decided it, with the scope's
  // user segment and replay id; nullptr without a parsed DSN.
  static std::shared_ptr<const RurereTraceContext> initWithTracer(
      const RurereTracer& tracer, const std::shared_ptr<RurereScope>& scope,
      const RurereOptions& options);

  // Reads what serialize() writes; nullptr without a parsable "trace_id" or a
  // text "public_key".
  static std::shared_ptr<const RurereTraceContext> initWithDict(
      const platform::ValueDictionary& dict);

  RurereBaggage toBaggage() const;
  platform::ValueDictionary serialize() const;

  const RurereId& traceId() const { return traceId_; }
  const std::string& publicKey() const { return publicKey_; }
  const std::optional<std::string>& releaseName() const { return releaseName_; }
  const std::optional<std::string>& environment() const { return environment_; }
  const std::optional<std::string>& transaction() const { return transaction_; }
  const std::optional<std::string>& userSegment() const { return userSegment_; }
  const std::optional<std::string>& sampleRate() const { return sampleRate_; }
  const std::optional<std::string>& sampled() const { return sampled_; }
  const std::optional<std::string>& replayId() const { return replayId_; }

 private:
  RurereId traceId_;
  std::string publicKey_;
  std::optional<std::string> releaseName_;
  std::optional<std::string> environment_;
  std::optional<std::string> transaction_;
  std::optional<std::string> userSegment_;
  std::optional<std::string> sampleRate_;
  std::optional<std::string> sampled_;
  std::optional<std::string> replayId_;
};

}  // namespace rurere
