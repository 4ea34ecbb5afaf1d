/*
 * Turns the options, the sampler callbacks and a sampling context into yes or no decisions. Both
 * decision functions walk a ladder of sources and return at the first one that answers, taking a
 * random draw only when a rate has to settle the matter. The trace decision must be made first,
 * because the profile decision takes it as input. No state is kept between calls.
 */
#include "telemetry/rurere/performance/sampling.h"

#include <cmath>

namespace rurere {

std::optional<double> sampler_rate(const RurereTracesSamplerCallback& sampler,
                                   const std::shared_ptr<RurereSamplingContext>& context,
                                   double fallback) {
  if (!sampler) return std::nullopt;
  const auto rate = sampler(context);
  if (!rate) return std::nullopt;
  // NaN fails both comparisons and so takes the fallback.
  if (*rate >= 0.0 && *rate <= 1.0) return rate;
  // Both callers pass 0, so an answer of 1.5 becomes rate 0 and still counts as an answer: the
  // sources below the sampler are not asked.
  return fallback;
}

RurereSamplerDecision decide_with_rate(double rate, RurereRandomProtocol& random) {
  const double draw = random.nextNumber();
  // Equality counts as yes: at rate 0.25 a draw of 0.25 is sampled and one of 0.26 is not.
  return RurereSamplerDecision(draw <= rate ? RurereSampleDecision::yes : RurereSampleDecision::no,
                               rate);
}

RurereSamplerDecision decide_rate_or_no(const std::optional<double>& rate,
                                        RurereRandomProtocol& random) {
  if (!rate) return RurereSamplerDecision(RurereSampleDecision::no, std::nullopt);
  return decide_with_rate(*rate, random);
}

RurereSamplerDecision sample_trace_decision(const std::shared_ptr<RurereSamplingContext>& context,
                                            const RurereOptions& options,
                                            RurereRandomProtocol& random) {
  const auto& transactionContext = context->transactionContext();
  // Undecided, or no transaction context at all, moves on to the next source. The sampling context
  // itself must not be null.
  if (transactionContext && transactionContext->sampled() != RurereSampleDecision::undecided) {
    return RurereSamplerDecision(transactionContext->sampled(), transactionContext->sampleRate());
  }
  if (const auto rate = sampler_rate(options.tracesSampler(), context, 0)) {
    return decide_with_rate(*rate, random);
  }
  if (transactionContext &&
      transactionContext->parentSampled() != RurereSampleDecision::undecided) {
    return RurereSamplerDecision(transactionContext->parentSampled(),
                                 transactionContext->sampleRate());
  }
  return decide_rate_or_no(options.tracesSampleRate(), random);
}

RurereSamplerDecision sample_profile_decision(const std::shared_ptr<RurereSamplingContext>& context,
                                              const RurereSamplerDecision& trace,
                                              const RurereOptions& options,
                                              RurereRandomProtocol& random) {
  if (trace.decision() != RurereSampleDecision::yes) {
    return RurereSamplerDecision(RurereSampleDecision::no, std::nullopt);
  }
  // Returns before the profiles sampler is called or a number is drawn.
  if (options.enableProfiling) {
    return RurereSamplerDecision(RurereSampleDecision::yes, 1.0);
  }
  if (const auto rate = sampler_rate(options.profilesSampler, context, 0)) {
    return decide_with_rate(*rate, random);
  }
  return decide_rate_or_no(options.profilesSampleRate(), random);
}

}  // namespace rurere
