// Sampling decisions for traces and profiles, with a scripted random source.
#include "telemetry/rurere/performance/sampling.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/telemetry/rurere/fixed_random.h"

namespace rurere {
namespace {

using testing::FixedRandom;

// Makes a sampler that ignores its context and gives one fixed answer. The rate is captured by
// value, so the callback stays valid after this function returns. An empty rate stands for a
// sampler that declines to answer.
RurereTracesSamplerCallback answering(std::optional<double> rate) {
  return [rate](const std::shared_ptr<RurereSamplingContext>&) { return rate; };
}

// The rows below fill this by position, so the order of the fields matters: own decision and rate,
// parent, sampler, configured rate, draw, then the expected outcome.
struct TraceCase {
  const char* name;
  RurereSampleDecision own = RurereSampleDecision::undecided;
  std::optional<double> ownRate;
  RurereSampleDecision parent = RurereSampleDecision::undecided;
  RurereTracesSamplerCallback sampler;
  std::optional<double> rate;
  // The value the scripted random source returns when a rate has to be tested.
  double draw = 0.5;
  RurereSampleDecision expected;
  std::optional<double> expectedRate;
};

// The rows fix an order of precedence: the transaction's own decision, then the sampler's answer,
// then the parent's decision, then the configured rate. The first one present decides.
TEST(SamplingTest, TraceDecisionTable) {
  using D = RurereSampleDecision;
  // Not a number compares false with everything, so a range check that only looks for values below
  // 0 or above 1 would let it pass. The table expects it to be treated as out of range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A draw samples when it is not above the rate: 0.5 against 0.5 is yes, and 0.0 against rate 0
  // is yes, but 1e-9 against 0 is no. An invalid sampler answer such as 1.5 ends the decision with
  // no and rate 0; it does not fall through to the parent's yes or the rate of 1.0. Where the
  // parent decides, the draw is not compared: 0.9 is above the own rate 0.7 and the answer is
  // still yes. In the last row a draw of 0.0 would pass a rate of 0, so the no shows that a
  // missing rate is not read as 0.
  const std::vector<TraceCase> cases = {
      {"rate 1 samples every draw", D::undecided, {}, D::undecided, {}, 1.0, 0.999, D::yes, 1.0},
      {"rate 0 with draw 0 samples", D::undecided, {}, D::undecided, {}, 0.0, 0.0, D::yes, 0.0},
      {"rate 0 with any other draw does not",
       D::undecided,
       {},
       D::undecided,
       {},
       0.0,
       1e-9,
       D::no,
       0.0},
      {"draw equal to the rate samples", D::undecided, {}, D::undecided, {}, 0.5, 0.5, D::yes, 0.5},
      {"own yes wins over everything",
       D::yes,
       {},
       D::no,
       answering(0.0),
       0.0,
       0.9,
       D::yes,
       std::nullopt},
      {"own no keeps its rate", D::no, 0.3, D::yes, answering(1.0), 1.0, 0.0, D::no, 0.3},
      {"sampler wins over parent", D::undecided, {}, D::no, answering(1.0), {}, 0.5, D::yes, 1.0},
      {"sampler out of range gives rate 0",
       D::undecided,
       {},
       D::yes,
       answering(1.5),
       1.0,
       0.5,
       D::no,
       0.0},
      {"negative sampler answer gives rate 0",
       D::undecided,
       {},
       D::undecided,
       answering(-0.1),
       1.0,
       0.5,
       D::no,
       0.0},
      {"NaN sampler answer gives rate 0",
       D::undecided,
       {},
       D::undecided,
       answering(nan),
       1.0,
       0.5,
       D::no,
       0.0},
      {"sampler none falls to parent", D::undecided, 0.7, D::yes, answering(std::nullopt), 0.0, 0.9,
       D::yes, 0.7},
      {"sampler none and no parent falls to rate",
       D::undecided,
       {},
       D::undecided,
       answering(std::nullopt),
       0.6,
       0.5,
       D::yes,
       0.6},
      {"no sampler and no rate is no",
       D::undecided,
       {},
       D::undecided,
       {},
       {},
       0.0,
       D::no,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto context = std::make_shared<RurereTransactionContext>("T", "op", c.own);
    context->setSampleRate(c.ownRate);
    context->setParentSampled(c.parent);
    const auto sampling = std::make_shared<RurereSamplingContext>(context);
    RurereOptions options;
    // An empty callback in the row means that no sampler is set, which is a different case from a
    // sampler that answers with no rate.
    options.setTracesSampler(c.sampler);
    options.setTracesSampleRate(c.rate);
    FixedRandom random(c.draw);
    const auto decision = sample_trace_decision(sampling, options, random);
    EXPECT_EQ(decision.decision(), c.expected) << c.name;
    // The rate is checked as well as the decision, since the same yes or no can come from
    // different sources. "Own yes" expects no rate, which shows that neither the sampler's nor the
    // configured 0.0 leaked in.
    EXPECT_EQ(decision.sampleRate(), c.expectedRate) << c.name;
  }
}

TEST(SamplingTest, SamplerReceivesTheContext) {
  auto context = std::make_shared<RurereTransactionContext>("Checkout", "op");
  const auto sampling =
      std::make_shared<RurereSamplingContext>(context, platform::ValueDictionary{{"user", "vip"}});
  RurereOptions options;
  // The callback writes to this string by reference, so it must stay alive until the decision has
  // been made.
  std::string seen;
  options.setTracesSampler([&](const std::shared_ptr<RurereSamplingContext>& given) {
    seen = given->transactionContext()->name() + "/" +
           *given->customSamplingContext()->find("user")->string();
    // Returns the optional type explicitly, because the lambda's return type is deduced from this
    // statement.
    return std::optional<double>(1.0);
  });
  FixedRandom random(0.0);
  EXPECT_EQ(sample_trace_decision(sampling, options, random).decision(), RurereSampleDecision::yes);
  EXPECT_EQ(seen, "Checkout/vip");
}

TEST(SamplingTest, ProfileDecisionTable) {
  using D = RurereSampleDecision;
  struct Case {
    const char* name;
    D trace;
    bool enableProfiling;
    RurereTracesSamplerCallback sampler;
    std::optional<double> rate;
    double draw;
    D expected;
    std::optional<double> expectedRate;
  };
  // Nothing is profiled unless the trace itself was sampled, even with profiling switched on. For
  // a sampled trace the switch beats both sampler and rate: both are 0.0 with a draw of 0.9, and
  // the result is yes at rate 1.0. Next comes the sampler, then the rate. An answer of 7.0 gives
  // no at rate 0 and does not fall back to the configured 1.0. A refusal by rate still reports
  // that rate, as with draw 0.3 against 0.2.
  const std::vector<Case> cases = {
      {"unsampled trace is never profiled", D::no, true, answering(1.0), 1.0, 0.0, D::no,
       std::nullopt},
      {"undecided trace is not profiled", D::undecided, true, {}, 1.0, 0.0, D::no, std::nullopt},
      {"switched on outright", D::yes, true, answering(0.0), 0.0, 0.9, D::yes, 1.0},
      {"profiles sampler", D::yes, false, answering(0.2), 1.0, 0.1, D::yes, 0.2},
      {"profiles sampler out of range", D::yes, false, answering(7.0), 1.0, 0.1, D::no, 0.0},
      {"profiles rate", D::yes, false, {}, 0.2, 0.3, D::no, 0.2},
      {"nothing set", D::yes, false, {}, {}, 0.0, D::no, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sampling = std::make_shared<RurereSamplingContext>(
        std::make_shared<RurereTransactionContext>("T", "op"));
    RurereOptions options;
    options.enableProfiling = c.enableProfiling;
    options.profilesSampler = c.sampler;
    options.setProfilesSampleRate(c.rate);
    FixedRandom random(c.draw);
    // The trace is passed in as sampled at rate 1.0 in every row. Rows that expect no rate
    // therefore also show that the trace's rate is not carried over to the profile.
    const auto decision =
        sample_profile_decision(sampling, RurereSamplerDecision(c.trace, 1.0), options, random);
    EXPECT_EQ(decision.decision(), c.expected) << c.name;
    EXPECT_EQ(decision.sampleRate(), c.expectedRate) << c.name;
  }
}

// Counts the draws to show that the random source is left alone when there is no rate to compare
// with, and is used exactly once when there is one.
TEST(SamplingTest, RateOrNoDrawsOnlyWithARate) {
  FixedRandom random(0.0);
  const auto none = decide_rate_or_no(std::nullopt, random);
  EXPECT_EQ(none.decision(), RurereSampleDecision::no);
  EXPECT_FALSE(none.sampleRate());
  EXPECT_EQ(random.draws(), 0);
  // A rate of 0.0 is still a rate, so it takes a draw, and the scripted 0.0 meets it. A missing
  // rate gave no with the same source.
  EXPECT_EQ(decide_rate_or_no(0.0, random).decision(), RurereSampleDecision::yes);
  EXPECT_EQ(random.draws(), 1);
}

}  // namespace
}  // namespace rurere
