// The sampling decisions made before a transaction starts: whether it is
// sampled (kept and sent) and, if so, whether it is also profiled. Pure
// functions over the options and a sampling context, apart from the random
// draw; they run on the thread that starts the transaction.
#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/performance/sample_decision.h"
#include "telemetry/rurere/performance/transaction_context.h"

namespace rurere {

// What the application's sampler callbacks receive. Immutable.
class RurereSamplingContext final {
 public:
  explicit RurereSamplingContext(
      std::shared_ptr<const RurereTransactionContext> transactionContext,
      std::optional<platform::ValueDictionary> customSamplingContext = std::nullopt)
      : transactionContext_(std::move(transactionContext)),
        customSamplingContext_(std::move(customSamplingContext)) {}

  const std::shared_ptr<const RurereTransactionContext>& transactionContext() const {
    return transactionContext_;
  }
  const std::optional<platform::ValueDictionary>& customSamplingContext() const {
    return customSamplingContext_;
  }

 private:
  std::shared_ptr<const RurereTransactionContext> transactionContext_;
  std::optional<platform::ValueDictionary> customSamplingContext_;
};

// A decision and the rate behind it. Immutable.
class RurereSamplerDecision final {
 public:
  RurereSamplerDecision(RurereSampleDecision decision, std::optional<double> sampleRate)
      : decision_(decision), sampleRate_(sampleRate) {}
  RurereSampleDecision decision() const { return decision_; }
  const std::optional<double>& sampleRate() const { return sampleRate_; }

 private:
  RurereSampleDecision decision_;
  std::optional<double> sampleRate_;
};

// The sampler's answer when it lies in [0, 1] (an answer that is not a
// finite number counts as outside), else the fallback; none without a
// sampler or when the sampler answers none.
std::optional<double> sampler_rate(const RurereTracesSamplerCallback& sampler,
                                   const std::shared_ptr<RurereSamplingContext>& context,
                                   double fallback);
// Yes when a draw from [0, 1) is at most the rate; carries the rate.
RurereSamplerDecision decide_with_rate(double rate, RurereRandomProtocol& random);
// No with no rate when there is no rate, else decide_with_rate.
RurereSamplerDecision decide_rate_or_no(const std::optional<double>& rate,
                                        RurereRandomProtocol& random);

// The context's own decision; else the traces sampler; else the parent's
// decision; else the traces rate (none means no).
RurereSamplerDecision sample_trace_decision(const std::shared_ptr<RurereSamplingContext>& context,
                                            const RurereOptions& options,
                                            RurereRandomProtocol& random);
// No unless the trace is sampled; yes with rate 1 when profiling is switched
// on outright; else the profiles sampler; else the profiles rate.
RurereSamplerDecision sample_profile_decision(const std::shared_ptr<RurereSamplingContext>& context,
                                              const RurereSamplerDecision& trace,
                                              const RurereOptions& options,
                                              RurereRandomProtocol& random);

}  // namespace rurere
