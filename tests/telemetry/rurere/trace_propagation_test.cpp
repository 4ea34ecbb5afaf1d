// Span ids, "rurere-trace" header values, the baggage header codec, trace
// contexts and the propagation context.
#include <gtest/gtest.h>

#include <string>

#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/baggage.h"
#include "telemetry/rurere/performance/propagation_context.h"
#include "telemetry/rurere/performance/span_id.h"
#include "telemetry/rurere/performance/trace_context.h"
#include "telemetry/rurere/performance/trace_header.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

// Shared by the tests below both as an id and as literal text, so changing these digits means
// changing the expected strings too. One case further down spells the same id in upper case with
// dashes and expects it to compare equal.
const RurereId kTraceId = RurereId::initWithUUIDString("0123456789abcdef0123456789abcdef");

// Returns true for an empty string, because no offending character is found. A caller that needs a
// real id must check the length as well.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Input must be exactly 16 digits: 15, 17 or none all give the same value as empty(), while upper
// case is accepted and lowered.
TEST(SpanIdTest, ValuesAreSixteenLowerCaseDigits) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", "0123456789abcdef"},
      {"fedcba9876543210", "fedcba9876543210"},
      {"0123456789abcde", "0000000000000000"},
      {"0123456789abcdef0", "0000000000000000"},
      {"", "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(RurereSpanId::initWithValue(c.input).value(), c.expected);
  }
  EXPECT_EQ(RurereSpanId::empty().value(), "0000000000000000");

  // From a UUID: its first 16 digits.
  const auto uuid = RurereId::initWithUUIDString("A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90");
  // Dashes are not counted and case is lowered, so the first three groups, 8 + 4 + 4 digits, make
  // up the whole span id.
  EXPECT_EQ(RurereSpanId(uuid).value(), "a1b2c3d4e5f60718");

  const RurereSpanId fresh;
  EXPECT_EQ(fresh.value().size(), 16u);
  EXPECT_TRUE(isLowerHex(fresh.value()));
  // Default construction makes a new id each time, unlike empty(), which gives the fixed zero
  // value.
  EXPECT_NE(fresh, RurereSpanId());
  const RurereSpanId copy = fresh;
  EXPECT_EQ(copy, fresh);
  // Equal ids must hash equally, or lookups in unordered containers would miss copies.
  EXPECT_EQ(std::hash<RurereSpanId>()(copy), std::hash<RurereSpanId>()(fresh));
}

// The header is trace id, dash, span id, then a suffix only when a decision exists. Undecided
// drops the suffix entirely, dash included, so a reader can tell it from "-0".
TEST(TraceHeaderTest, ValueFollowsTheDecision) {
  const auto spanId = RurereSpanId::initWithValue("89abcdef01234567");
  const std::string base = "0123456789abcdef0123456789abcdef-89abcdef01234567";
  EXPECT_EQ(RurereTraceHeader(kTraceId, spanId, RurereSampleDecision::yes).value(), base + "-1");
  EXPECT_EQ(RurereTraceHeader(kTraceId, spanId, RurereSampleDecision::no).value(), base + "-0");
  EXPECT_EQ(RurereTraceHeader(kTraceId, spanId, RurereSampleDecision::undecided).value(), base);

  // The results are optional booleans. An empty optional does not equal false, so these checks
  // keep "no" and "undecided" apart.
  EXPECT_EQ(sample_decision_value(RurereSampleDecision::yes), true);
  EXPECT_EQ(sample_decision_value(RurereSampleDecision::no), false);
  EXPECT_EQ(sample_decision_value(RurereSampleDecision::undecided), std::nullopt);
}

TEST(PropagationContextTest, HeaderIsNeverSampledAndEventContextHasBothIds) {
  RurerePropagationContext context;
  EXPECT_NE(context.traceId, RurerePropagationContext().traceId);
  const auto value = context.traceHeader().value();
  EXPECT_EQ(value, context.traceId.rurereIdString() + "-" + context.spanId.value() + "-0");

  // Both ids are plain assignable members. Fixing them here allows an exact comparison in place of
  // random values.
  context.traceId = kTraceId;
  context.spanId = RurereSpanId::initWithValue("89abcdef01234567");
  // The extra parentheses around the dictionary are needed: the preprocessor would otherwise split
  // the macro arguments at the commas inside the braces.
  EXPECT_EQ(context.traceContextForEvent(),
            (platform::ValueDictionary{{"trace_id", "0123456789abcdef0123456789abcdef"},
                                       {"span_id", "89abcdef01234567"}}));
}

// Sorting applies to finished "key=value" entries, not to bare keys. In the last case "a1=0" comes
// before "a=1" because '1' has a lower character code than '='; sorting by key would put "a"
// first. Escaping works on UTF-8 bytes, so "é" becomes two escapes, and '~' is escaped too.
// Non-string values are turned into text, with true written as 1.
TEST(BaggageCodecTest, EncodesSortedPercentEncodedEntries) {
  struct Case {
    platform::ValueDictionary input;
    std::string expected;
  };
  const Case cases[] = {
      {{{"rurere-trace_id", "abc"}, {"rurere-environment", "Release build"}},
       "rurere-environment=Release%20build,rurere-trace_id=abc"},
      {{}, ""},
      {{{"k", "a,b=c;d%e"}}, "k=a%2Cb%3Dc%3Bd%25e"},
      {{{"k", "é"}}, "k=%C3%A9"},
      {{{"k", "A-z_0.9~"}}, "k=A-z_0.9%7E"},
      {{{"n", 42}, {"b", true}}, "b=1,n=42"},
      {{{"b", "2"}, {"a", "1"}, {"a1", "0"}}, "a1=0,a=1,b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RurereSerialization::baggageEncodedDictionary(c.input), c.expected);
  }
}

TEST(BaggageCodecTest, EntriesBeyondTheLimitAreLeftOut) {
  // "a=" + 4000 characters is 4002; with its separator the total is 4003.
  const std::string first(4000, 'x');
  // What is left is 8192 - 4003 = 4189 characters: "b=" + 4187 fits exactly.
  const std::string exact(4187, 'y');
  // One character more than fits: "c=" + 4188 is 4190, which would bring the total to 8193.
  const std::string tooLong(4188, 'z');
  platform::ValueDictionary dict{{"a", first}, {"c", tooLong}, {"b", exact}, {"d", "1"}};
  // "c" does not fit, "b" fits exactly, and then nothing more fits.
  EXPECT_EQ(RurereSerialization::baggageEncodedDictionary(dict), "a=" + first + ",b=" + exact);

  // Without "b" there is still room after "c" is passed over, so "d=1" gets in. An oversized entry
  // is skipped and does not end the encoding.
  platform::ValueDictionary skipped{{"a", first}, {"c", tooLong}, {"d", "1"}};
  EXPECT_EQ(RurereSerialization::baggageEncodedDictionary(skipped), "a=" + first + ",d=1");
}

// Parts are separated by commas, and each must split at '=' into exactly two pieces, so "c" and
// "a=1=2" are dropped while their neighbours survive. Spaces are not trimmed, which is why the
// second key of the first case is " b". "%E0" is a well-formed escape, but that byte alone is not
// valid UTF-8, so the entry is dropped.
TEST(BaggageCodecTest, DecodesPairsAndSkipsMalformedParts) {
  struct Case {
    std::optional<std::string> input;
    platform::ValueDictionary expected;
  };
  const Case cases[] = {
      {"a=1, b=2,c", {{"a", "1"}, {" b", "2"}}},
      {"a=%E0", {}},
      {"a=1=2", {}},
      {std::nullopt, {}},
      {"", {}},
      {"k=Release%20build", {{"k", "Release build"}}},
      {"k%20=v", {{"k%20", "v"}}},        // keys are not decoded
      {"a=1,a=2", {{"a", "2"}}},          // a later part replaces
      {"a=1,a=%ZZ", {}},                  // an undecodable later part removes
      {"a=%4", {}},                       // truncated escape
      {"a=,=b", {{"a", ""}, {"", "b"}}},  // empty pieces still count
      {"k=%C3%A9", {{"k", "é"}}},
  };
  for (const auto& c : cases) {
    // The placeholder lets a failure message distinguish an absent header from an empty one.
    SCOPED_TRACE(c.input.value_or("<none>"));
    EXPECT_EQ(RurereSerialization::decodeBaggage(c.input), c.expected);
  }
}

// Entries under other names pass through from the original header, while the baggage's own values
// replace inherited ones: "old" becomes "production".
TEST(BaggageTest, HeaderMergesWithOriginalEntries) {
  // The first seven arguments are trace id, public key, release, environment, transaction, user
  // segment and sample rate. Most are optional strings, so swapped arguments would still compile.
  const RurereBaggage baggage(kTraceId, "public", std::nullopt, "production", std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const platform::ValueDictionary original{{"other-vendor", "value"},
                                           {"rurere-environment", "old"}};
  EXPECT_EQ(baggage.toHTTPHeaderWithOriginalBaggage(original),
            "other-vendor=value,rurere-environment=production,rurere-public_key=public,"
            "rurere-trace_id=0123456789abcdef0123456789abcdef");

  const RurereBaggage minimal(kTraceId, "public", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Absent values leave their entries out altogether instead of writing empty ones.
  EXPECT_EQ(minimal.toHTTPHeaderWithOriginalBaggage(std::nullopt),
            "rurere-public_key=public,rurere-trace_id=0123456789abcdef0123456789abcdef");

  // Without a public key an inherited entry of that name goes.
  RurereBaggage full(kTraceId, std::nullopt, "app@1", "prod", "Checkout", "vip", "0.5",
                     std::nullopt, std::nullopt);
  // These members are set after construction and still appear below, since the header is built
  // from the current values at the time of the call.
  full.sampled = "true";
  full.replayId = "r1";
  EXPECT_EQ(full.toHTTPHeaderWithOriginalBaggage(
                platform::ValueDictionary{{"rurere-public_key", "stale"}}),
            "rurere-environment=prod,rurere-release=app%401,rurere-replay_id=r1,"
            "rurere-sample_rate=0.5,rurere-sampled=true,"
            "rurere-trace_id=0123456789abcdef0123456789abcdef,rurere-transaction=Checkout,"
            "rurere-user_segment=vip");
}

TEST(TraceContextTest, SerializeReadsBackAndBecomesBaggage) {
  const RurereTraceContext context(kTraceId, "public", "app@1", "prod", "Checkout", "vip", "0.5",
                                   "false", "r1");
  const auto json = context.serialize();
  // Comparing the dumped text pins the order of the entries as well as their content. The sample
  // rate and the sampled flag are strings here, not a JSON number and boolean.
  EXPECT_EQ(platform::Value(json).dumpJSON(),
            R"({"trace_id":"0123456789abcdef0123456789abcdef","public_key":"public",)"
            R"("release":"app@1","environment":"prod","transaction":"Checkout",)"
            R"("user_segment":"vip","sample_rate":"0.5","sampled":"false","replay_id":"r1"})");
  const auto read = RurereTraceContext::initWithDict(json);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serialize(), json);

  const auto baggage = context.toBaggage();
  EXPECT_EQ(baggage.sampled, "false");
  EXPECT_EQ(baggage.userSegment(), "vip");
  EXPECT_FALSE(baggage.userId());

  const RurereTraceContext minimal(kTraceId, "public", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Just the trace id and public key remain; unset fields add no keys.
  EXPECT_EQ(minimal.serialize().size(), 2u);
}

// Both ids are required, and the trace id must parse. A "user" entry takes precedence over
// "user_segment" even when its segment is unusable: with the number 3 there, the result is no
// segment, not a fallback to "vip".
TEST(TraceContextTest, ReadingRulesForIdsAndUserSegment) {
  struct Case {
    const char* name;
    platform::ValueDictionary input;
    bool valid;
    std::optional<std::string> segment;
  };
  const Case cases[] = {
      {"no public key", {{"trace_id", "0123456789abcdef0123456789abcdef"}}, false, std::nullopt},
      {"no trace id", {{"public_key", "k"}}, false, std::nullopt},
      {"malformed trace id", {{"trace_id", "xyz"}, {"public_key", "k"}}, false, std::nullopt},
      {"user segment text",
       {{"trace_id", "0123456789abcdef0123456789abcdef"},
        {"public_key", "k"},
        {"user_segment", "vip"}},
       true,
       "vip"},
      {"user entry wins",
       {{"trace_id", "0123456789abcdef0123456789abcdef"},
        {"public_key", "k"},
        {"user", platform::Value::dictionary({{"segment", 3}})},
        {"user_segment", "vip"}},
       true,
       std::nullopt},
      {"user entry segment",
       {{"trace_id", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"public_key", "k"},
        {"user", platform::Value::dictionary({{"segment", "gold"}})}},
       true,
       "gold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = RurereTraceContext::initWithDict(c.input);
    ASSERT_EQ(context != nullptr, c.valid);
    // Rejected inputs correctly give null, so the assertion above passes and the field checks have
    // to be skipped.
    if (!context) continue;
    EXPECT_EQ(context->traceId(), kTraceId);
    EXPECT_EQ(context->userSegment(), c.segment);
  }
}

TEST(TraceContextTest, FromOptionsTakesKeyReleaseAndEnvironment) {
  RurereOptions options;
  options.releaseName = "app@2";
  options.environment = "staging";
  // No DSN has been set yet, so there is no public key to take and no context is created, even
  // though release and environment are filled in.
  EXPECT_FALSE(RurereTraceContext::initWithTraceId(kTraceId, options, "vip"));

  options.setParsedDsn(RurereDsn::initWithString("https://key123@rurere.invalid/42", nullptr));
  ASSERT_TRUE(options.parsedDsn());
  const auto context = RurereTraceContext::initWithTraceId(kTraceId, options, "vip");
  ASSERT_TRUE(context);
  // The key is the user part of the DSN, the text before the '@'.
  EXPECT_EQ(context->publicKey(), "key123");
  EXPECT_EQ(context->releaseName(), "app@2");
  EXPECT_EQ(context->environment(), "staging");
  EXPECT_EQ(context->userSegment(), "vip");
  // Options and a user segment carry nothing about a transaction or its sampling, so these three
  // stay empty.
  EXPECT_FALSE(context->transaction());
  EXPECT_FALSE(context->sampled());
  EXPECT_FALSE(context->sampleRate());
}

}  // namespace
}  // namespace rurere
