// Spans, span contexts, statuses, measurement units and the no-op span.
#include "telemetry/rurere/performance/span.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/performance/measurement.h"
#include "telemetry/rurere/performance/span_status.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using platform::Value;
using platform::ValueDictionary;

// The statuses are cast from raw numbers instead of being named, so the table pins both the number
// and the wire name of a status. 0 is the real "undefined" entry, while 18 and -1 lie just outside
// the named range and must fall back to the same text. A new status with the number 18 would
// therefore have to change that row.
TEST(SpanStatusTest, WireNames) {
  const std::vector<std::pair<std::int64_t, std::string_view>> cases = {{0, "undefined"},
                                                                        {1, "ok"},
                                                                        {2, "deadline_exceeded"},
                                                                        {3, "unauthenticated"},
                                                                        {4, "permission_denied"},
                                                                        {5, "not_found"},
                                                                        {6, "resource_exhausted"},
                                                                        {7, "invalid_argument"},
                                                                        {8, "unimplemented"},
                                                                        {9, "unavailable"},
                                                                        {10, "internal_error"},
                                                                        {11, "unknown_error"},
                                                                        {12, "cancelled"},
                                                                        {13, "already_exists"},
                                                                        {14, "failed_precondition"},
                                                                        {15, "aborted"},
                                                                        {16, "out_of_range"},
                                                                        {17, "data_loss"},
                                                                        {18, "undefined"},
                                                                        {-1, "undefined"}};
  for (const auto& [raw, name] : cases) {
    // The raw number is added to the message because a failure would otherwise show only the two
    // names, and three rows share "undefined".
    EXPECT_EQ(span_status_name(static_cast<RurereSpanStatus>(raw)), name) << raw;
  }
}

// Beyond the names, the test checks that a copy is a separate object of the same concrete class. A
// copy made through the base class alone would keep the name but lose the duration, information or
// fraction type.
TEST(MeasurementUnitTest, PredefinedUnitsCarryTheirNamesAndClass) {
  struct Case {
    std::shared_ptr<RurereMeasurementUnit> unit;
    std::string name;
  };
  // The last two rows are the special ones: none() carries an empty name, and "frames" is a custom
  // unit built directly from the base class.
  const std::vector<Case> cases = {{RurereMeasurementUnitDuration::nanosecond(), "nanosecond"},
                                   {RurereMeasurementUnitDuration::microsecond(), "microsecond"},
                                   {RurereMeasurementUnitDuration::millisecond(), "millisecond"},
                                   {RurereMeasurementUnitDuration::second(), "second"},
                                   {RurereMeasurementUnitDuration::minute(), "minute"},
                                   {RurereMeasurementUnitDuration::hour(), "hour"},
                                   {RurereMeasurementUnitDuration::day(), "day"},
                                   {RurereMeasurementUnitDuration::week(), "week"},
                                   {RurereMeasurementUnitInformation::bit(), "bit"},
                                   {RurereMeasurementUnitInformation::byte(), "byte"},
                                   {RurereMeasurementUnitInformation::kilobyte(), "kilobyte"},
                                   {RurereMeasurementUnitInformation::kibibyte(), "kibibyte"},
                                   {RurereMeasurementUnitInformation::megabyte(), "megabyte"},
                                   {RurereMeasurementUnitInformation::mebibyte(), "mebibyte"},
                                   {RurereMeasurementUnitInformation::gigabyte(), "gigabyte"},
                                   {RurereMeasurementUnitInformation::gibibyte(), "gibibyte"},
                                   {RurereMeasurementUnitInformation::terabyte(), "terabyte"},
                                   {RurereMeasurementUnitInformation::tebibyte(), "tebibyte"},
                                   {RurereMeasurementUnitInformation::petabyte(), "petabyte"},
                                   {RurereMeasurementUnitInformation::pebibyte(), "pebibyte"},
                                   {RurereMeasurementUnitInformation::exabyte(), "exabyte"},
                                   {RurereMeasurementUnitInformation::exbibyte(), "exbibyte"},
                                   {RurereMeasurementUnitFraction::ratio(), "ratio"},
                                   {RurereMeasurementUnitFraction::percent(), "percent"},
                                   {RurereMeasurementUnit::none(), ""},
                                   {std::make_shared<RurereMeasurementUnit>("frames"), "frames"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.unit->unit(), c.name);
    const auto copy = c.unit->copy();
    // Comparing addresses rules out a copy() that just hands back the same shared object.
    EXPECT_NE(copy.get(), c.unit.get());
    EXPECT_EQ(copy->unit(), c.name);
    // typeid reports the dynamic type only when it is given the object itself, so both pointers
    // are dereferenced first. Applied to the shared pointers it would compare their static types,
    // which are the same in all rows, and the check would prove nothing.
    const auto& copied = *copy;
    const auto& original = *c.unit;
    EXPECT_EQ(typeid(copied), typeid(original)) << c.name;
  }
  // none() has no name, yet its concrete class is the duration one, so code that tells units apart
  // by class will treat it as a duration.
  EXPECT_TRUE(
      std::dynamic_pointer_cast<RurereMeasurementUnitDuration>(RurereMeasurementUnit::none()));
}

TEST(MeasurementValueTest, Serialize) {
  // A value built without a unit has no "unit" key at all. That differs from the next case, where
  // none() is passed explicitly and the key is written with an empty string.
  EXPECT_EQ(RurereMeasurementValue(12.5).serialize(), (ValueDictionary{{"value", 12.5}}));
  EXPECT_EQ(RurereMeasurementValue(3, RurereMeasurementUnit::none()).serialize(),
            (ValueDictionary{{"value", 3.0}, {"unit", ""}}));
  // The whole number 1024 is expected back as the floating-point value 1024.0, because the
  // measurement value is held as a double on the wire.
  EXPECT_EQ(RurereMeasurementValue(1024, RurereMeasurementUnitInformation::kibibyte()).serialize(),
            (ValueDictionary{{"value", 1024.0}, {"unit", "kibibyte"}}));
}

TEST(SpanContextTest, SerializeWritesOptionalKeysOnlyWhenPresent) {
  // Fixed ids make the serialized dictionary predictable, so it can be compared as a whole and an
  // unexpected extra key fails the test too.
  const auto traceId = RurereId::initWithUUIDString("0123456789abcdef0123456789abcdef");
  const auto spanId = RurereSpanId::initWithValue("1111111111111111");
  const auto parent = RurereSpanId::initWithValue("2222222222222222");
  struct Case {
    RurereSampleDecision sampled;
    std::optional<RurereSpanId> parent;
    std::optional<std::string> description;
    // Holds only the keys a case adds to the five common ones. An undecided context adds none, and
    // a negative decision adds "sampled" as false, so "not sampled" and "not decided" stay
    // distinguishable.
    ValueDictionary extra;
  };
  const std::vector<Case> cases = {
      {RurereSampleDecision::undecided, std::nullopt, std::nullopt, {}},
      {RurereSampleDecision::yes,
       parent,
       "loading",
       {{"sampled", true}, {"description", "loading"}, {"parent_span_id", "2222222222222222"}}},
      {RurereSampleDecision::no, std::nullopt, std::nullopt, {{"sampled", false}}}};
  for (const auto& c : cases) {
    RurereSpanContext context(traceId, spanId, c.parent, "ui.load", c.description, "auto.ui",
                              c.sampled);
    // These five keys are expected in all three cases. The case's own keys are merged in
    // afterwards.
    ValueDictionary expected{{"type", "trace"},
                             {"span_id", "1111111111111111"},
                             {"trace_id", "0123456789abcdef0123456789abcdef"},
                             {"op", "ui.load"},
                             {"origin", "auto.ui"}};
    for (const auto& [k, v] : c.extra) expected.set(k, v);
    EXPECT_EQ(context.serialize(), expected);
  }
  // The one-argument constructor fills in the rest itself: origin "manual", no decision, no
  // parent. Two contexts made this way must not share a trace id, or unrelated spans would end up
  // in one trace.
  const RurereSpanContext fresh("op");
  EXPECT_EQ(fresh.origin(), "manual");
  EXPECT_EQ(fresh.sampled(), RurereSampleDecision::undecided);
  EXPECT_FALSE(fresh.parentSpanId());
  EXPECT_NE(fresh.traceId(), RurereSpanContext("op").traceId());
}

TEST(SpanTest, NewSpanOnMainThreadHasThreadDataAndNoEnd) {
  // The environment has to exist before the span is built, because the start time checked at the
  // end is compared with its clock.
  testing::ClockAndLog env;
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("db"));
  const auto data = span->data();
  // A fatal assertion is used since the next line dereferences the result of the lookup.
  ASSERT_NE(data.find("thread.id"), nullptr);
  EXPECT_TRUE(data.find("thread.id")->isInteger());
  // This expects the test body to run on the process's main thread, which is the case when the
  // runner calls it directly.
  EXPECT_EQ(*data.find("thread.name"), Value("main"));
  EXPECT_EQ(span->status(), RurereSpanStatus::undefined);
  EXPECT_FALSE(span->timestamp());
  EXPECT_FALSE(span->isFinished());
  const auto out = span->serialize();
  // An undefined status and an empty tag set are left out of the output, whereas a missing end
  // time is not: it is written as 0.0.
  EXPECT_FALSE(out.contains("status"));
  EXPECT_FALSE(out.contains("tags"));
  EXPECT_EQ(*out.find("timestamp"), Value(0.0));
  // The clock is read again here instead of being remembered, which works because the test clock
  // has not been advanced since the span was created.
  EXPECT_EQ(*out.find("start_timestamp"), Value(seconds_since_1970(env.clock->date())));
}

TEST(SpanTest, SpanOnAnotherThreadRecordsThatThreadsName) {
  testing::ClockAndLog env;
  std::shared_ptr<RurereSpan> span;
  std::thread worker([&] {
    // The thread takes its name before it creates the span, as the name is recorded at creation.
    // On Linux a thread name may have at most 15 characters; this one has 11.
    pthread_setname_np(pthread_self(), "span-worker");
    span = std::make_shared<RurereSpan>(RurereSpanContext("db"));
  });
  // Joining makes the worker's write to the captured pointer visible here. It also means the
  // thread is gone when its name is read, so the name must come from the span's own data.
  worker.join();
  EXPECT_EQ(*span->data().find("thread.name"), Value("span-worker"));
}

TEST(SpanTest, DataTagsAndFramesSerialize) {
  testing::ClockAndLog env;
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("db"));
  span->setDataValue("rows", Value(3));
  span->setDataValue("k", Value("v"));
  // Setting a key to nullopt removes it, so "k" must be missing both from the span's data and from
  // the output. The tag "gone" goes through the same steps below.
  span->setDataValue("k", std::nullopt);
  // This key goes in through a different setter from the others and must not show up in the
  // serialized data.
  span->setExtraValue("__rurere_internal", Value("hidden"));
  // The value goes in as a date and is expected back as text with milliseconds and a Z suffix. The
  // literal compared below is thus tied to the instant at which the test clock starts.
  span->setDataValue("when", Value(env.clock->date()));
  span->setTagValue("t", std::string("1"));
  span->setTagValue("gone", std::string("x"));
  span->setTagValue("gone", std::nullopt);
  auto frame = std::make_shared<RurereFrame>();
  frame->function = "load";
  span->setFrames(std::vector<std::shared_ptr<RurereFrame>>{frame});

  EXPECT_FALSE(span->data().contains("k"));
  const auto out = span->serialize();
  EXPECT_EQ(*out.find("tags"), Value(ValueDictionary{{"t", "1"}}));
  const auto* data = out.find("data")->dictionaryValue();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data->find("rows"), Value(3));
  EXPECT_FALSE(data->contains("__rurere_internal"));
  EXPECT_EQ(*data->find("when"), Value("2024-05-06T07:08:09.123Z"));
  // The frames are not a key of their own at the top level: they are nested inside "data" as
  // "call_stack", in the form that each frame's own serialize() gives.
  const auto* callStack = data->find("call_stack")->arrayValue();
  ASSERT_NE(callStack, nullptr);
  ASSERT_EQ(callStack->size(), 1u);
  EXPECT_EQ((*callStack)[0], Value(frame->serialize()));
}

TEST(SpanTest, FinishingTwiceKeepsFirstEndAndLastStatus) {
  testing::ClockAndLog env;
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("db"));
  env.clock->advance(std::chrono::milliseconds(250));
  // The expected end is read after the 250 ms step and before finish(), so it is the exact instant
  // the span should record.
  const auto firstEnd = env.clock->date();
  span->finish();
  EXPECT_TRUE(span->isFinished());
  // finish() without an argument turns the undefined status into ok.
  EXPECT_EQ(span->status(), RurereSpanStatus::ok);
  // The second step makes an overwritten end visible: the end must stay at 250 ms after the start,
  // not move to 5.25 s. The status follows the opposite rule, and the later call wins.
  env.clock->advance(std::chrono::seconds(5));
  span->finishWithStatus(RurereSpanStatus::aborted);
  EXPECT_EQ(span->timestamp(), firstEnd);
  EXPECT_EQ(span->status(), RurereSpanStatus::aborted);
  const auto out = span->serialize();
  EXPECT_EQ(*out.find("status"), Value("aborted"));
  EXPECT_EQ(*out.find("timestamp"), Value(seconds_since_1970(firstEnd)));
  // The span was built without a tracer, so finishing it has nobody to report to and leaves this
  // line in the log instead.
  EXPECT_TRUE(env.log->contains("No tracer associated with span with id"));
}

TEST(SpanTest, SpanWithoutTracerGivesNoOpChildrenAndDropsMeasurements) {
  testing::ClockAndLog env;
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("db"));
  // Comparing the pointers shows that the child is the shared no-op object, not a new span that
  // merely behaves like one.
  EXPECT_EQ(span->startChildWithOperation("child"), RurereNoOpSpan::shared());
  EXPECT_TRUE(env.log->contains("No tracer, returning no-op span"));
  span->setMeasurement("m", 1.0);  // dropped, nothing to observe but no crash
  EXPECT_EQ(span->tracer(), nullptr);
}

// The header is the trace id, a dash and the span id. A decision adds "-1" or "-0"; without one
// the suffix is missing entirely, so a receiver can tell "undecided" from "not sampled".
TEST(SpanTest, TraceHeaderFollowsDecision) {
  const auto traceId = RurereId::initWithUUIDString("0123456789abcdef0123456789abcdef");
  const auto spanId = RurereSpanId::initWithValue("1111111111111111");
  const std::vector<std::pair<RurereSampleDecision, std::string>> cases = {
      {RurereSampleDecision::yes, "0123456789abcdef0123456789abcdef-1111111111111111-1"},
      {RurereSampleDecision::no, "0123456789abcdef0123456789abcdef-1111111111111111-0"},
      {RurereSampleDecision::undecided, "0123456789abcdef0123456789abcdef-1111111111111111"}};
  for (const auto& [decision, header] : cases) {
    const auto span = std::make_shared<RurereSpan>(
        RurereSpanContext(traceId, spanId, std::nullopt, "op", std::nullopt, "manual", decision));
    EXPECT_EQ(span->toTraceHeader().value(), header);
  }
}

TEST(NoOpSpanTest, IgnoresEverything) {
  const auto& noop = RurereNoOpSpan::shared();
  EXPECT_EQ(noop, RurereNoOpSpan::shared());
  // The ids are all zeros at their normal lengths, 32 and 16 digits, with no decision suffix. The
  // header therefore keeps the shape of an undecided span's.
  EXPECT_EQ(noop->toTraceHeader().value(), std::string(32, '0') + "-" + std::string(16, '0'));
  // These calls change nothing. The checks after them show that no data or tag is kept and that
  // the span remains unfinished even after finishWithStatus().
  noop->setDataValue("k", Value(1));
  noop->setTagValue("t", std::string("v"));
  noop->finishWithStatus(RurereSpanStatus::ok);
  EXPECT_FALSE(noop->isFinished());
  EXPECT_TRUE(noop->data().empty());
  EXPECT_TRUE(noop->tags().empty());
  EXPECT_TRUE(noop->serialize().empty());
  // A child is the same object again, so nested spans started from a no-op span collapse into this
  // single instance.
  EXPECT_EQ(noop->startChildWithOperation("x"), noop);
  EXPECT_EQ(noop->operation(), "");
  EXPECT_FALSE(noop->parentSpanId());
}

}  // namespace
}  // namespace rurere
