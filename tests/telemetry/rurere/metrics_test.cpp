// Metric kinds, statsd text, the bucket aggregator (weight budget, flushes,
// timer), the per-span local aggregator and the metrics API.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <stdexcept>
#include <thread>

#include "telemetry/rurere/core/compression.h"
#include "telemetry/rurere/metrics/metrics_api.h"
#include "telemetry/rurere/metrics/statsd.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/transport/envelope.h"
#include "tests/telemetry/rurere/fixed_random.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using platform::Value;
using platform::ValueDictionary;

// Checks metrics from the single value up to the public API, comparing mostly the exact statsd
// text that would be sent. Values enter through an aggregator, which adds them to time buckets and
// to a span's local summary; a flush turns buckets into an envelope that EnvelopeSink records. The
// aggregator and API fixtures share one bucket clock, one sink and one serial queue, so tests can
// fix timestamps, read back the text and wait for queued work. Tests that expect a queued flush,
// or its absence, must drain the queue before they look at the sink.
std::string metricText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(MetricTypeTest, RawValuesAndCaseNames) {
  const std::vector<std::tuple<MetricType, std::string_view, std::string_view>> types = {
      {MetricType::counter, "c", "counter"},
      {MetricType::gauge, "g", "gauge"},
      {MetricType::distribution, "d", "distribution"},
      {MetricType::set, "s", "set"}};
  for (const auto& [type, raw, name] : types) {
    EXPECT_EQ(metric_type_raw_value(type), raw);
    EXPECT_EQ(metric_type_case_name(type), name);
    EXPECT_EQ(metric_type_from_raw_value(raw), type);
  }
  // Matching is exact and case-sensitive, and the case name "counter" is not accepted in place of
  // its raw value "c".
  for (const auto* bad : {"", "x", "cc", "C", "counter"}) {
    EXPECT_FALSE(metric_type_from_raw_value(bad)) << bad;
  }
}

TEST(MetricTest, ValuesAndWeights) {
  CounterMetric counter(1, "k", nullptr, {});
  counter.add(2.5);
  // The constructor's value counts as the first addition, so 1 + 2.5 gives 3.5. A counter keeps
  // just the sum, which is why its weight stays 1 however often it is added to.
  EXPECT_EQ(counter.serialize(), std::vector<std::string>{"3.5"});
  EXPECT_EQ(counter.weight(), 1u);

  GaugeMetric gauge(5, "k", nullptr, {});
  gauge.add(1);
  gauge.add(3);
  // The order is last, minimum, maximum, sum, count. From 5, 1 and 3 that is 3.0, 1.0, 5.0, 9.0
  // and a count of 3, written without a decimal point. The weight of 5 matches these five fields
  // and does not grow with more values.
  EXPECT_EQ(gauge.serialize(), (std::vector<std::string>{"3.0", "1.0", "5.0", "9.0", "3"}));
  EXPECT_EQ(gauge.weight(), 5u);

  DistributionMetric distribution(1, "k", nullptr, {});
  distribution.add(2);
  distribution.add(2);
  // Repeated values are kept, so the weight equals the number of additions: 1, 2 and 2 weigh 3.
  EXPECT_EQ(distribution.serialize(), (std::vector<std::string>{"1.0", "2.0", "2.0"}));
  EXPECT_EQ(distribution.weight(), 3u);

  SetMetric set(7, "k", nullptr, {});
  set.add(7);
  set.add(9);
  auto values = set.serialize();
  // Sorting keeps the check independent of the order in which the set returns its elements. The
  // second 7 is a duplicate and adds neither an element nor weight.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"7", "9"}));
  EXPECT_EQ(set.weight(), 2u);
}

TEST(MetricTest, DoubleText) {
  // Whole numbers keep a trailing ".0" in plain notation, while exponent notation has none and
  // pads the exponent to two digits: 1e-5 becomes 1e-05.
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1.0"},   {0.5, "0.5"},  {1e-5, "1e-05"}, {35, "35.0"},
      {-2, "-2.0"}, {0.1, "0.1"},  {1e20, "1e+20"}, {123456789, "123456789.0"},
      {0, "0.0"},   {2.25, "2.25"}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(metric_double_text(value), expected);
  for (const auto& [value, expected] : cases) {
    // Parsing the text must return exactly the same double, so the short form may not lose
    // precision.
    EXPECT_EQ(std::stod(metric_double_text(value)), value) << expected;
  }
}

TEST(StatsdTest, Sanitizing) {
  // In a key, a run of characters that are not allowed becomes one underscore: "!!!" gives "_",
  // and the two bytes of the accented letter also give a single "_". An empty key stays empty.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"my key!!", "my_key_"}, {"!!!", "_"},   {"a.b-c_1", "a.b-c_1"},
      {"caf\xC3\xA9", "caf_"}, {"a/b", "a_b"}, {"", ""}};
  for (const auto& [in, out] : keys) EXPECT_EQ(statsd_sanitize_key(in), out) << in;
  // Units drop such characters instead of replacing them, so "a.b c" becomes "abc"; the underscore
  // is allowed and stays.
  const std::vector<std::pair<std::string, std::string>> units = {
      {"kilo-byte", "kilobyte"}, {"", ""}, {"milli_second", "milli_second"}, {"a.b c", "abc"}};
  for (const auto& [in, out] : units) EXPECT_EQ(statsd_sanitize_unit(in), out) << in;
  // Tag names also drop characters but allow more than units do: slash, dot and hyphen survive. A
  // name made up of nothing else but dropped characters ends up empty.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a/b.c-d_e f!", "a/b.c-d_ef"}, {"!!!", ""}, {"env", "env"}};
  for (const auto& [in, out] : names) EXPECT_EQ(statsd_sanitize_tag_name(in), out) << in;
}

TEST(StatsdTest, TagValueEscaping) {
  // The raw strings show two backslashes in the output before each escape, and a single input
  // backslash becomes four. That keeps a real line break (two backslashes and n) distinct from a
  // typed backslash followed by n (four and n). Valid UTF-8 passes unchanged, while each byte of a
  // broken sequence becomes U+FFFD: the cut-off E2 82 gives two of them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a|b,c", R"(a\\u{7c}b\\u{2c}c)"},
      {"\\", R"(\\\\)"},
      {"x\ny\rz\tw", R"(x\\ny\\rz\\tw)"},
      {"\\n", R"(\\\\n)"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(statsd_escape_tag_value(in), out) << in;
}

TEST(StatsdTest, TagsKeyIsSortedAndUnchanged) {
  // Sorting by name gives equal tag sets the same key whatever order the caller listed them in.
  // Values go in as they are, without the escaping used for statsd lines.
  EXPECT_EQ(metric_tags_key({{"b", "2"}, {"a", "1"}}), "a=1,b=2");
  EXPECT_EQ(metric_tags_key({{"a", "x,y=z"}}), "a=x,y=z");
  EXPECT_EQ(metric_tags_key({}), "");
}

TEST(StatsdTest, EncodesLines) {
  auto gauge =
      std::make_shared<GaugeMetric>(3, "page_load", RurereMeasurementUnitDuration::millisecond(),
                                    MetricTags{{"environment", "production"}});
  gauge->add(20);
  gauge->add(12);
  // A line is key@unit, the values joined by colons, the type, the tags after "#" and the bucket's
  // timestamp after "T". The gauge saw 3, 20 and 12, hence last 12, minimum 3, maximum 20, sum 35
  // and count 3.
  EXPECT_EQ(metricText(statsd_encode_buckets({{170, {gauge}}})),
            "page_load@millisecond:12.0:3.0:20.0:35.0:3|g|#environment:production|T170\n");

  const auto plain = std::make_shared<CounterMetric>(1, "clicks", nullptr, MetricTags{});
  const auto emptyUnit =
      std::make_shared<CounterMetric>(2, "clicks", RurereMeasurementUnit::none(), MetricTags{});
  // A null unit and the none unit both leave the part after "@" empty, but the "@" itself is still
  // written. Without tags the whole "#" section is left out.
  EXPECT_EQ(metricText(statsd_encode_buckets({{10, {plain}}, {20, {emptyUnit}}})),
            "clicks@:1.0|c|T10\nclicks@:2.0|c|T20\n");

  const auto oddTags = std::make_shared<SetMetric>(
      4, "!!", RurereMeasurementUnitInformation::byte(), MetricTags{{"!!", "a|b"}, {"x", "1"}});
  const auto line = metricText(statsd_encode_buckets({{30, {oddTags}}}));
  // The tag name "!!" is reduced to nothing, yet its value is still written after the colon. The
  // pipe in the value has to be escaped because a bare one separates the fields of the line.
  EXPECT_EQ(line, R"(_@byte:4|s|#:a\\u{7c}b,x:1|T30)"
                  "\n");

  EXPECT_TRUE(statsd_encode_buckets({}).empty());
  // A bucket without metrics yields no bytes either, not even a line with a timestamp.
  EXPECT_TRUE(statsd_encode_buckets({{10, {}}}).empty());
}

// The aggregator's surroundings: a settable bucket clock, a fixed draw and
// an envelope sink that records what was sent.
class BucketClock final : public RurereCurrentDateProvider {
 public:
  std::uint64_t bucketTimestamp() const override { return bucket.load(); }
  // Atomic, so it can be set in one thread while others read it. The start value is the source of
  // the T1000 in the expected lines.
  std::atomic<std::uint64_t> bucket{1000};
};

using testing::FixedRandom;

// Envelopes may arrive from the test's thread or from the aggregator's queue, so the mutex guards
// the list and each arrival wakes whoever is in waitFor.
class EnvelopeSink final : public RurereEnvelopeCapturing {
 public:
  void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) override {
    const std::lock_guard lock(mutex_);
    envelopes_.push_back(envelope);
    changed_.notify_all();
  }
  // Returns a copy of the list, so callers can loop over it without holding the lock while more
  // envelopes arrive.
  std::vector<std::shared_ptr<RurereEnvelope>> envelopes() const {
    const std::lock_guard lock(mutex_);
    return envelopes_;
  }
  // The count is the total since the sink was made, not the number of new arrivals. The predicate
  // is checked under the lock, so envelopes captured before the call count as well; false means
  // that 20 seconds passed without reaching the total.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return envelopes_.size() >= count; });
  }
  // The statsd text of every envelope, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& envelope : envelopes()) {
      // Each read also checks the envelope's form: exactly one statsd item whose header states the
      // true length of its data.
      EXPECT_EQ(envelope->items().size(), 1u);
      const auto& item = envelope->items().at(0);
      EXPECT_EQ(item->header()->type(), "statsd");
      EXPECT_EQ(item->header()->contentType(), "application/octet-stream");
      EXPECT_EQ(item->header()->length(), item->data().size());
      out.push_back(metricText(item->data()));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<RurereEnvelope>> envelopes_;
};

// Seconds since 1970 of the system clock.
std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class AggregatorTest : public ::testing::Test {
 protected:
  // The long default interval keeps the timer from firing during a test, so flushes come from the
  // test itself or from the budget. The fixed random draw makes flushShift the same in each run.
  std::shared_ptr<BucketMetricsAggregator> make(std::uint64_t budget = 1000, double interval = 3600,
                                                RurereBeforeEmitMetric before = nullptr) {
    return BucketMetricsAggregator::make(
        std::make_shared<RurereMetricsClient>(std::make_shared<RurereStatsdClient>(sink)), clock,
        queue, std::make_shared<FixedRandom>(0.5), std::move(before), budget, interval, 0.5);
  }
  // Waits until everything queued before now on the aggregator's queue ran.
  void drainQueue() {
    // The queue is serial and dispatchSync waits for its block, so this empty block returns only
    // after the earlier ones have finished. Calling it from a block on the same queue would
    // deadlock.
    queue->dispatchSync([] {});
  }

  std::shared_ptr<BucketClock> clock = std::make_shared<BucketClock>();
  std::shared_ptr<EnvelopeSink> sink = std::make_shared<EnvelopeSink>();
  std::shared_ptr<RurereDispatchQueueWrapper> queue = std::make_shared<RurereDispatchQueueWrapper>(
      "metrics-test", platform::dispatch::QueueKind::serial);
};

// A series is identified by type, key, unit and tags together. Changing one tag value or the unit
// starts a new series and adds its weight, while repeating a series merges into it: the counters
// give 1, 1, 2, 3, the gauge adds 5 once to make 8, and the set adds 1 for 9.
TEST_F(AggregatorTest, SeriesAndWeights) {
  const auto aggregator = make();
  EXPECT_EQ(aggregator->flushShift(), 5.0);
  aggregator->increment("clicks", 1, nullptr, {{"a", "1"}}, nullptr);
  aggregator->increment("clicks", 2, nullptr, {{"a", "1"}}, nullptr);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 1u);
  aggregator->increment("clicks", 1, nullptr, {{"a", "2"}}, nullptr);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 2u);
  aggregator->increment("clicks", 1, RurereMeasurementUnitDuration::second(), {{"a", "1"}},
                        nullptr);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 3u);
  aggregator->gauge("load", 1, nullptr, {}, nullptr);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 8u);
  aggregator->gauge("load", 2, nullptr, {}, nullptr);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 8u);
  const auto local = std::make_shared<LocalMetricsAggregator>();
  aggregator->set("users", 7, nullptr, {}, local);
  aggregator->set("users", 7, nullptr, {}, local);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 9u);
  // For a set the summary records whether the element was new, not the element itself: the first 7
  // counts as 1 and the repeat as 0. That gives minimum 0, maximum 1, count 2 and sum 1. With no
  // tags given, the record has no "tags" entry.
  EXPECT_EQ(local->serialize(),
            (ValueDictionary{
                {"s:users", Value(Value::Array{Value(ValueDictionary{
                                {"min", 0.0}, {"max", 1.0}, {"count", 2}, {"sum", 1.0}})})}}));
  clock->bucket = 1010;
  // The same series under a later timestamp goes to a second bucket, so it is not merged with the
  // 3.0 already counted at 1000.
  aggregator->increment("clicks", 1, nullptr, {{"a", "1"}}, nullptr);
  EXPECT_EQ(aggregator->bucketCount(), 2u);

  aggregator->flush(true);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 0u);
  EXPECT_EQ(aggregator->bucketCount(), 0u);
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 1u);
  // Both buckets travel in one envelope. Searching for each line, rather than comparing the whole
  // text, leaves the order of the lines open.
  for (const auto* line : {"clicks@:3.0|c|#a:1|T1000\n", "clicks@:1.0|c|#a:2|T1000\n",
                           "clicks@second:1.0|c|#a:1|T1000\n", "load@:2.0:1.0:2.0:3.0:2|g|T1000\n",
                           "users@:7|s|T1000\n", "clicks@:1.0|c|#a:1|T1010\n"}) {
    EXPECT_NE(texts[0].find(line), std::string::npos) << line << "\nin\n" << texts[0];
  }
}

TEST_F(AggregatorTest, BeforeEmitCanDropValues) {
  // The callback returns true to keep a value. The first value below is refused by its key and the
  // second by its tags, and a refused value reaches neither the bucket nor the span's summary.
  const auto aggregator = make(1000, 3600, [](const std::string& key, const MetricTags& tags) {
    return key != "secret" && !tags.contains("drop");
  });
  const auto local = std::make_shared<LocalMetricsAggregator>();
  aggregator->increment("secret", 1, nullptr, {}, local);
  aggregator->distribution("ok", 1, nullptr, {{"drop", "1"}}, local);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 0u);
  EXPECT_TRUE(local->serialize().empty());
  aggregator->flush(true);
  EXPECT_TRUE(sink->envelopes().empty());
}

TEST_F(AggregatorTest, ReachingTheBudgetQueuesAForcedFlush) {
  const auto aggregator = make(10);
  for (int i = 0; i < 8; ++i) aggregator->distribution("d", i, nullptr, {}, nullptr);
  // An over-budget flush would run on the queue, so the empty sink proves something only after the
  // queue has been drained.
  drainQueue();
  EXPECT_TRUE(sink->envelopes().empty());                  // 1 bucket + 8 = 9
  aggregator->distribution("d", 8, nullptr, {}, nullptr);  // 1 + 9 = 10
  ASSERT_TRUE(sink->waitFor(1));
  // waitFor can return while the flush block is still running, since the envelope is captured
  // inside it. Draining lets that block finish before the totals are read.
  drainQueue();
  EXPECT_EQ(aggregator->totalBucketsWeight(), 0u);
  EXPECT_EQ(aggregator->bucketCount(), 0u);
  EXPECT_EQ(sink->texts()[0], "d@:0.0:1.0:2.0:3.0:4.0:5.0:6.0:7.0:8.0|d|T1000\n");
}

TEST_F(AggregatorTest, ReleasedAggregatorIgnoresItsQueuedFlush) {
  auto aggregator = make(2);
  std::mutex gate;
  std::unique_lock hold(gate);
  // This block occupies the serial queue until the gate opens, so the flush queued next cannot
  // start before the aggregator has been released.
  queue->dispatchAsyncWithBlock([&] { const std::lock_guard wait(gate); });
  aggregator->distribution("d", 1, nullptr, {}, nullptr);  // 1 + 1 = 2: flush queued
  aggregator.reset();
  hold.unlock();
  // Must come after the unlock, or the test would wait for a block that waits for the test. It
  // also ensures that the block is done with the gate before that local mutex is destroyed.
  drainQueue();
  EXPECT_TRUE(sink->envelopes().empty());
}

TEST_F(AggregatorTest, FlushWithoutForceTakesOnlyOldBuckets) {
  const auto aggregator = make();
  // Placing the buckets 100 seconds before and after the present puts them clearly on either side
  // of the age limit, even if the test runs slowly.
  clock->bucket = nowSeconds() - 100;
  aggregator->increment("old", 1, nullptr, {}, nullptr);
  aggregator->gauge("old", 1, nullptr, {}, nullptr);
  clock->bucket = nowSeconds() + 100;
  aggregator->distribution("new", 1, nullptr, {}, nullptr);
  aggregator->distribution("new", 2, nullptr, {}, nullptr);
  // The counter weighs 1, the gauge 5 and the two distribution values 2. This total leaves out the
  // extra 1 per bucket that is counted towards the budget. After the flush just the distribution's
  // 2 remain.
  EXPECT_EQ(aggregator->totalBucketsWeight(), 8u);
  aggregator->flush(false);
  EXPECT_EQ(aggregator->totalBucketsWeight(), 2u);
  EXPECT_EQ(aggregator->bucketCount(), 1u);
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 1u);
  // The timestamp depends on when the test runs, so the search stops before it.
  EXPECT_NE(texts[0].find("old@:1.0|c|"), std::string::npos);
  EXPECT_EQ(texts[0].find("new@"), std::string::npos);
  aggregator->flush(false);  // nothing old left: no envelope
  EXPECT_EQ(sink->envelopes().size(), 1u);
}

TEST_F(AggregatorTest, TimerFlushesOldBucketsUntilClosed) {
  clock->bucket = nowSeconds() - 100;
  // The short interval lets the timer fire well within waitFor's limit, and the bucket is already
  // old enough for an unforced flush to take it.
  const auto aggregator = make(1000, 0.02);
  aggregator->increment("tick", 1, nullptr, {}, nullptr);
  ASSERT_TRUE(sink->waitFor(1));
  aggregator->close();
  drainQueue();  // a tick already under way when the timer stopped
  const auto sent = sink->envelopes().size();
  // A closed aggregator still accepts values; they stay in their bucket until someone calls flush.
  aggregator->increment("after", 1, nullptr, {}, nullptr);
  drainQueue();
  EXPECT_EQ(sink->envelopes().size(), sent);  // no timer after close
  aggregator->flush(true);
  ASSERT_EQ(sink->envelopes().size(), sent + 1);
  EXPECT_NE(sink->texts().back().find("after@:1.0|c|"), std::string::npos);
}

// Values from several threads, with a span summary read and flushes forced
// meanwhile: nothing is lost or counted twice.
TEST_F(AggregatorTest, ConcurrentAdditionsAndFlushesKeepEveryValue) {
  const auto aggregator = make(50);  // small budget: over-weight flushes run too
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("op"));
  const auto local = span->getLocalMetricsAggregator();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      span->serialize();
      aggregator->flush(true);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        // Six threads share two tag values, so three threads add to each series at the same time
        // and each series should end at 600.
        aggregator->increment("hits", 1, nullptr, {{"t", std::to_string(i % 2)}}, local);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  // The writers and the reader have been joined, so nothing new is added from here on. Draining
  // waits for flushes still on the queue, and the last flush would pick up anything left in a
  // bucket.
  aggregator->flush(true);
  drainQueue();
  aggregator->flush(true);

  double sent = 0;
  for (const auto& body : sink->texts()) {
    std::size_t at = 0;
    // One series can appear in several envelopes with a part of its total in each, so the parts
    // are added up. The step of 6 skips "hits@:", and the number runs to the next pipe.
    while ((at = body.find("hits@:", at)) != std::string::npos) {
      at += 6;
      sent += std::stod(body.substr(at, body.find('|', at) - at));
    }
  }
  EXPECT_EQ(sent, kThreads * kPerThread);
  const auto summary = local->serialize();
  double summed = 0;
  // The summary is not emptied by flushes and holds one record per tag set, so the two sums
  // together must give 6 * 200 = 1200.
  for (const auto& record : *summary.find("c:hits")->arrayValue()) {
    summed += *record.dictionaryValue()->find("sum")->doubleValue();
  }
  EXPECT_EQ(summed, kThreads * kPerThread);
}

TEST(NoOpMetricsAggregatorTest, KeepsNothing) {
  NoOpMetricsAggregator aggregator;
  const auto local = std::make_shared<LocalMetricsAggregator>();
  aggregator.increment("k", 1, nullptr, {}, local);
  aggregator.set("k", 1, nullptr, {}, local);
  aggregator.flush(true);
  aggregator.close();
  // The local aggregator is passed in but must stay untouched as well, so disabled metrics leave
  // no values in a span's summary.
  EXPECT_TRUE(local->serialize().empty());
}

TEST(LocalMetricsAggregatorTest, SummaryPerExportKeyAndTags) {
  LocalMetricsAggregator local;
  local.add(MetricType::counter, "clicks", 2, RurereMeasurementUnitDuration::second(),
            {{"a", "1"}});
  local.add(MetricType::counter, "clicks", 5, RurereMeasurementUnitDuration::second(),
            {{"a", "1"}});
  local.add(MetricType::counter, "clicks", 1, RurereMeasurementUnitDuration::second(),
            {{"a", "2"}});
  local.add(MetricType::distribution, "size", -1, RurereMeasurementUnit::none(), {});
  const auto summary = local.serialize();
  EXPECT_EQ(summary.size(), 2u);
  // The export key is the type's raw value, the key and the unit. Unlike in a statsd line, the "@"
  // is left out when there is no unit, as "d:size" shows. Records under one key are split by tags.
  const auto* clicks = summary.find("c:clicks@second")->arrayValue();
  ASSERT_EQ(clicks->size(), 2u);
  // Built from 2 and 5: minimum 2, maximum 5, sum 7. The count is an integer while the other
  // numbers are doubles.
  EXPECT_EQ((*clicks)[0], Value(ValueDictionary{{"min", 2.0},
                                                {"max", 5.0},
                                                {"count", 2},
                                                {"sum", 7.0},
                                                {"tags", Value(ValueDictionary{{"a", "1"}})}}));
  EXPECT_EQ(*(*clicks)[1].dictionaryValue()->find("count"), Value(1));
  EXPECT_EQ(*summary.find("d:size"),
            Value(Value::Array{Value(
                ValueDictionary{{"min", -1.0}, {"max", -1.0}, {"count", 1}, {"sum", -1.0}})}));
}

// The hub's side of the metrics API: default tags and a current span.
class FakeHub final : public RurereMetricsAPIDelegate {
 public:
  MetricTags getDefaultTagsForMetrics() override {
    return {{"release", "app@1"}, {"environment", "production"}};
  }
  std::shared_ptr<RurereSpan> getCurrentSpan() override { return span; }
  std::shared_ptr<LocalMetricsAggregator> getLocalMetricsAggregatorWithSpan(
      const std::shared_ptr<RurereSpan>& s) override {
    // The span must not be null here; it is dereferenced without a check.
    return s->getLocalMetricsAggregator();
  }
  // Null until a test sets it, which stands for metrics recorded while no span is active.
  std::shared_ptr<RurereSpan> span;
};

class MetricsApiTest : public AggregatorTest {
 protected:
  std::unique_ptr<RurereMetricsAPI> makeApi(bool enabled) {
    auto api = std::make_unique<RurereMetricsAPI>(
        enabled, std::make_shared<RurereMetricsClient>(std::make_shared<RurereStatsdClient>(sink)),
        clock, queue, std::make_shared<FixedRandom>(0.5), nullptr);
    api->setDelegate(hub);
    return api;
  }
  // A separate clock from the bucket clock: advancing it changes measured durations but leaves the
  // T1000 timestamps alone.
  testing::ClockAndLog env;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
};

TEST_F(MetricsApiTest, DefaultTagsSpanSummaryAndFlush) {
  const auto api = makeApi(true);
  api->flush();
  EXPECT_TRUE(sink->envelopes().empty());

  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("op"));
  // The entry is missing until something asks the span for its local aggregator, so spans without
  // metrics serialize as before.
  EXPECT_FALSE(span->serialize().contains("_metrics_summary"));
  hub->span = span;
  // The caller's environment tag wins over the hub's default of the same name, while the default
  // release tag is still added.
  api->incrementWithKey("clicks", 2, nullptr, {{"environment", "staging"}});
  api->setWithKey("users", "alice");
  api->setWithKey("users", "alice");
  api->flush();
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("clicks@:2.0|c|#environment:staging,release:app@1|T1000\n"),
            std::string::npos)
      << texts[0];
  // Strings in a set are sent as their CRC-32 number, so the two additions of "alice" become one
  // element.
  EXPECT_NE(texts[0].find("users@:" + std::to_string(crc32_of_string("alice")) + "|s|"),
            std::string::npos);
  const auto summary = *span->serialize().find("_metrics_summary")->dictionaryValue();
  EXPECT_EQ(*(*summary.find("s:users")->arrayValue())[0].dictionaryValue()->find("sum"),
            Value(1.0));
  EXPECT_EQ(*(*summary.find("c:clicks")->arrayValue())[0].dictionaryValue()->find("tags"),
            Value(ValueDictionary{{"environment", "staging"}, {"release", "app@1"}}));

  api->close();
  api->incrementWithKey("late");
  api->flush();
  ASSERT_EQ(sink->texts().size(), 2u);
  EXPECT_EQ(sink->texts()[1], "late@:1.0|c|T1000\n");  // no delegate: no default tags
}

TEST_F(MetricsApiTest, DisabledSendsNothingButSpanGetsEmptySummary) {
  const auto api = makeApi(false);
  const auto span = std::make_shared<RurereSpan>(RurereSpanContext("op"));
  hub->span = span;
  api->incrementWithKey("clicks");
  api->gaugeWithKey("g", 1);
  api->flush();
  api->close();
  EXPECT_TRUE(sink->envelopes().empty());
  // The entry is present but empty: the span's local aggregator was requested, while the disabled
  // API added no value to it.
  EXPECT_EQ(*span->serialize().find("_metrics_summary"), Value(ValueDictionary{}));
}

TEST_F(MetricsApiTest, TimingRecordsDurationEvenWhenTheBlockThrows) {
  const auto api = makeApi(true);
  int runs = 0;
  // Without a current span the block still runs exactly once and its result is passed through;
  // just the measurement is skipped.
  EXPECT_EQ(api->timing("load", {}, [&] { return ++runs; }), 1);  // no span: nothing recorded
  api->flush();
  EXPECT_TRUE(sink->envelopes().empty());

  const auto tracer =
      RurereTracer::make(RurereTransactionContext("T", "op"), std::weak_ptr<RurereTracerHub>());
  hub->span = tracer;
  // The duration is sent in seconds as a distribution, so advancing the clock by 1500 ms gives
  // 1.5.
  EXPECT_EQ(api->timing("load", {{"k", "v"}},
                        [&] {
                          env.clock->advance(std::chrono::milliseconds(1500));
                          return std::string("done");
                        }),
            "done");
  // The exception must reach the caller unchanged, yet the span is finished and 250 ms are
  // recorded as 0.25. The lambda names its return type because a body that only throws would
  // otherwise be deduced as void.
  EXPECT_THROW(api->timing("fail", {},
                           [&]() -> int {
                             env.clock->advance(std::chrono::milliseconds(250));
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  const auto children = tracer->children();
  // One child per timing made under the tracer; the first call, made without a span, left none.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->operation(), "metric.timing");
  EXPECT_EQ(children[0]->spanDescription(), "load");
  EXPECT_TRUE(children[0]->isFinished());
  EXPECT_TRUE(children[1]->isFinished());
  EXPECT_EQ(children[0]->tags().at("k"), "v");
  EXPECT_EQ(children[0]->tags().at("release"), "app@1");
  api->flush();
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("load@second:1.5|d|#environment:production,k:v,release:app@1|T1000\n"),
            std::string::npos)
      << texts[0];
  EXPECT_NE(texts[0].find("fail@second:0.25|d|"), std::string::npos);
  // The value is summarised on the child span created for the timing.
  EXPECT_TRUE(children[0]->serialize().contains("_metrics_summary"));
}

TEST_F(MetricsApiTest, TransactionMovesTheTracersSummaryToTheTop) {
  // Keeps the finished transaction for inspection and answers the tracer's other questions with
  // nothing.
  struct Hub final : RurereTracerHub {
    void captureTransaction(
        const std::shared_ptr<RurereTransaction>& t,
        const std::vector<std::shared_ptr<const RurereEnvelopeItem>>&) override {
      captured = t;
    }
    void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>&) override {}
    std::shared_ptr<const RurereOptions> options() const override { return nullptr; }
    std::optional<std::string> scopeUserSegment() const override { return std::nullopt; }
    std::optional<std::string> scopeReplayId() const override { return std::nullopt; }
    std::shared_ptr<RurereTransaction> captured;
  };
  // Held in a local variable so that the hub is still alive when finish hands over the
  // transaction.
  const auto tracerHub = std::make_shared<Hub>();
  const auto tracer = RurereTracer::make(RurereTransactionContext("T", "op"), tracerHub);
  const auto api = makeApi(true);
  hub->span = tracer;
  api->distributionWithKey("size", 3);
  tracer->finish();
  ASSERT_TRUE(tracerHub->captured);
  const auto json = tracerHub->captured->serialize();
  ASSERT_TRUE(json.contains("_metrics_summary"));
  EXPECT_TRUE(json.find("_metrics_summary")->dictionaryValue()->contains("d:size"));
  const auto* trace = json.find("contexts")->dictionaryValue()->find("trace")->dictionaryValue();
  // The summary is moved, not copied: it must not appear a second time in the trace context.
  EXPECT_FALSE(trace->contains("_metrics_summary"));
}

}  // namespace
}  // namespace rurere
