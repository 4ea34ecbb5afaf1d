// The tracer: when a transaction ends (explicit finish, waiting for children,
// idle timeout, deadline), what it captures, and the transaction's JSON. The
// idle timeout and the deadline run on injected timers fired by the tests.
#include "telemetry/rurere/performance/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/tracer_profiling.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/transport/envelope.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using platform::Value;
using platform::ValueDictionary;
using std::chrono::milliseconds;

// Records captures; thread-safe.
class RecordingHub final : public RurereTracerHub {
 public:
  // Both vectors grow under one lock, so itemCounts()[i] belongs to captured()[i]. The transaction
  // is kept by strong reference, which keeps it alive until the hub itself goes.
  void captureTransaction(
      const std::shared_ptr<RurereTransaction>& transaction,
      const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& items) override {
    const std::lock_guard lock(mutex_);
    captured_.push_back(transaction);
    itemCounts_.push_back(items.size());
    changed_.notify_all();
  }
  // Compares before clearing, so a tracer that ends while another span is on the scope leaves that
  // other span in place.
  void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>& span) override {
    const std::lock_guard lock(mutex_);
    if (scopeSpan == span) scopeSpan = nullptr;
  }
  // Null until a test calls setOptions(). Neither side takes the lock, so options have to be set
  // before a tracer that reads them is made.
  std::shared_ptr<const RurereOptions> options() const override { return options_; }
  std::optional<std::string> scopeUserSegment() const override { return "vip"; }
  std::optional<std::string> scopeReplayId() const override { return std::nullopt; }

  // Returns a copy taken under the lock, so a test can index and walk it while other threads may
  // still be capturing.
  std::vector<std::shared_ptr<RurereTransaction>> captured() const {
    const std::lock_guard lock(mutex_);
    return captured_;
  }
  std::vector<std::size_t> itemCounts() const {
    const std::lock_guard lock(mutex_);
    return itemCounts_;
  }
  // The predicate is checked before the first sleep, so a capture that came earlier still counts.
  // Returns false after 20 seconds without enough captures. The count is a minimum: a test that
  // wants exactly one capture must check the size afterwards.
  bool waitForCaptures(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return captured_.size() >= count; });
  }
  void setOptions(std::shared_ptr<const RurereOptions> options) { options_ = std::move(options); }

  std::shared_ptr<RurereSpan> scopeSpan;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<RurereTransaction>> captured_;
  std::vector<std::size_t> itemCounts_;
  std::shared_ptr<const RurereOptions> options_;
};

// Keeps every scheduled timer's block for the test to fire.
class ManualTimerFactory final : public RurereNSTimerFactory {
 public:
  // The returned timer is only a handle: it has an empty block and an hour's delay, so it does
  // nothing by itself during a test. The caller's own block is stored beside it, and invalidating
  // the handle is what later stops fire() from running that block.
  std::shared_ptr<RurereTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                              RurereTimer::Block block) override {
    auto timer = RurereTimer::make(3600, false, [](RurereTimer&) {});
    scheduled.push_back({interval, repeats, std::move(block), timer});
    return timer;
  }
  struct Scheduled {
    double interval;
    bool repeats;
    RurereTimer::Block block;
    std::shared_ptr<RurereTimer> timer;
  };
  // Runs the stored block in the calling thread, unless its handle has been invalidated. The entry
  // stays in the list, so indexes keep their meaning. An index beyond the scheduled timers throws,
  // because of at().
  void fire(std::size_t index) {
    auto& entry = scheduled.at(index);
    if (entry.timer->isValid()) entry.block(*entry.timer);
  }
  std::vector<Scheduled> scheduled;
};

// Keeps delayed blocks instead of running them.
class ManualQueue final : public RurereDispatchQueueWrapper {
 public:
  // Entries are appended and not removed, so delayed().size() counts every scheduling so far,
  // cancelled and performed ones included, and delayed()[n] is the n-th in order.
  void dispatchAfter(double interval, const RurereDispatchBlock& block) override {
    const std::lock_guard lock(mutex_);
    delayed_.push_back({interval, block});
  }
  std::vector<std::pair<double, RurereDispatchBlock>> delayed() const {
    const std::lock_guard lock(mutex_);
    return delayed_;
  }
  // Runs the latest delayed block unless cancelled.
  void fireLatest() {
    // The block is copied out and performed after the lock is released. Performing it can lead
    // back into dispatchAfter(), which takes the same non-recursive mutex and would deadlock. At
    // least one block must have been scheduled, since back() on an empty vector is undefined.
    RurereDispatchBlock block;
    {
      const std::lock_guard lock(mutex_);
      block = delayed_.back().second;
    }
    block->perform();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<double, RurereDispatchBlock>> delayed_;
};

class TracerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RurereTracer> makeTracer(
      RurereTracerConfiguration configuration = {},
      RurereSampleDecision sampled = RurereSampleDecision::yes) {
    // Overwrites whatever timer factory and queue the caller put in the configuration. A test that
    // needs its own queue has to call RurereTracer::make directly.
    configuration.timerFactory = timers;
    configuration.dispatchQueueWrapper = queue;
    return RurereTracer::make(RurereTransactionContext("Checkout", "ui.action", sampled), hub,
                              std::move(configuration));
  }
  static RurereTracerConfiguration waiting() {
    RurereTracerConfiguration configuration;
    configuration.waitForChildren = true;
    return configuration;
  }
  // Sets only the idle timeout, in seconds. The tracer then schedules a delayed block on the
  // manual queue as soon as it is made.
  static RurereTracerConfiguration idle(double seconds) {
    RurereTracerConfiguration configuration;
    configuration.idleTimeout = seconds;
    return configuration;
  }

  // Declared first and so destroyed last: the hub's captured transactions, and the tracers they
  // hold, are released while the clock and log still exist. Time moves only where a test calls
  // advance(), which makes the timestamps below exact.
  testing::ClockAndLog env;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
};

// Without waiting, finish() captures synchronously. One child ends itself at 100 ms; the other is
// still open when the tracer ends at 200 ms, so the tracer closes it with its own end time and the
// status deadlineExceeded.
TEST_F(TracerTest, DefaultFinishCapturesAtOnceAndEndsOpenChildren) {
  const auto tracer = makeTracer();
  // Puts the tracer on the scope by hand, so that the null check below shows finish() asking the
  // hub to take it off.
  hub->scopeSpan = tracer;
  const auto open = tracer->startChildWithOperation("db.query", "SELECT 1");
  const auto done = tracer->startChildWithOperation("file.read");
  env.clock->advance(milliseconds(100));
  done->finish();
  env.clock->advance(milliseconds(100));
  tracer->finish();

  const auto captured = hub->captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(hub->scopeSpan, nullptr);
  EXPECT_TRUE(tracer->isFinished());
  EXPECT_EQ(tracer->status(), RurereSpanStatus::ok);
  EXPECT_EQ(open->status(), RurereSpanStatus::deadlineExceeded);
  EXPECT_EQ(open->timestamp(), tracer->timestamp());
  EXPECT_EQ(done->status(), RurereSpanStatus::ok);
  EXPECT_LT(*done->timestamp(), *tracer->timestamp());
  // A direct child takes the trace id and the sampling decision from the tracer and names the
  // tracer's span as its parent.
  EXPECT_EQ(*open->parentSpanId(), tracer->spanId());
  EXPECT_EQ(open->traceId(), tracer->traceId());
  EXPECT_EQ(open->sampled(), RurereSampleDecision::yes);

  const auto json = captured[0]->serialize();
  EXPECT_EQ(*json.find("type"), Value("transaction"));
  EXPECT_EQ(*json.find("transaction"), Value("Checkout"));
  EXPECT_EQ(json.find("spans")->arrayValue()->size(), 2u);
  const auto* trace = json.find("contexts")->dictionaryValue()->find("trace");
  EXPECT_EQ(*trace->dictionaryValue()->find("op"), Value("ui.action"));
  EXPECT_EQ(*trace->dictionaryValue()->find("status"), Value("ok"));
  // With no measurements the key is left out altogether, while tags are written even when empty.
  EXPECT_FALSE(json.contains("measurements"));
  // The context was built without a name source, and that is reported as "custom".
  EXPECT_EQ(*json.find("transaction_info"), Value(ValueDictionary{{"source", "custom"}}));
  EXPECT_EQ(*json.find("tags"), Value(ValueDictionary{}));

  // Finished: further children are the no-op span and never join.
  EXPECT_EQ(tracer->startChildWithOperation("late"), RurereNoOpSpan::shared());
  EXPECT_EQ(tracer->children().size(), 2u);
  EXPECT_TRUE(env.log->contains("Starting a child on a finished span is not supported"));
  // A second finish() must not capture again, so the count stays at one.
  tracer->finish();
  EXPECT_EQ(hub->captured().size(), 1u);
}

// A finish with a child still open is only noted. The status given then is kept, and the child's
// own finish at 700 ms triggers the capture, so both spans end at the same instant.
TEST_F(TracerTest, WaitForChildrenCapturesWhenTheLastChildEnds) {
  const auto tracer = makeTracer(waiting());
  const auto child = tracer->startChildWithOperation("work");
  tracer->finishWithStatus(RurereSpanStatus::cancelled);
  EXPECT_TRUE(hub->captured().empty());
  EXPECT_FALSE(tracer->isFinished());
  env.clock->advance(milliseconds(700));
  child->finish();
  ASSERT_EQ(hub->captured().size(), 1u);
  EXPECT_EQ(tracer->status(), RurereSpanStatus::cancelled);
  EXPECT_EQ(tracer->timestamp(), child->timestamp());
}

// The child ends at 300 ms and finish() comes at 5300 ms. The transaction still ends at 300 ms,
// because idle time after the last child is cut off a waiting tracer's end.
TEST_F(TracerTest, AutoGeneratedEndIsTrimmedToTheLastChild) {
  const auto tracer = makeTracer(waiting());
  const auto child = tracer->startChildWithOperation("work");
  env.clock->advance(milliseconds(300));
  child->finish();
  // Copied before the clock moves on, so the later comparison is against the moment the child
  // really ended.
  const auto childEnd = *child->timestamp();
  env.clock->advance(milliseconds(5000));
  tracer->finish();
  ASSERT_EQ(hub->captured().size(), 1u);
  EXPECT_EQ(tracer->timestamp(), childEnd);
  // The captured transaction has its own timestamp field, which must carry the trimmed end and not
  // the time of the finish() call.
  EXPECT_EQ(hub->captured()[0]->timestamp, tracer->timestamp());
}

// The callback returns true for "background", so that span does not hold the tracer open: finish()
// captures at once, and the span, still running, is closed with deadlineExceeded like other
// unfinished children.
TEST_F(TracerTest, IgnoredChildrenAreNotWaitedFor) {
  const auto tracer = makeTracer(waiting());
  tracer->setShouldIgnoreWaitForChildrenCallback(
      [](const std::shared_ptr<RurereSpan>& span) { return span->operation() == "background"; });
  const auto ignored = tracer->startChildWithOperation("background");
  tracer->finish();
  ASSERT_EQ(hub->captured().size(), 1u);
  EXPECT_EQ(ignored->status(), RurereSpanStatus::deadlineExceeded);
}

// Making the tracer already schedules one block, 3.0 seconds ahead. When that block runs and no
// child was ever started, the tracer finishes but is dropped, so the hub sees nothing.
TEST_F(TracerTest, IdleTimeoutWithoutChildrenCapturesNothing) {
  const auto tracer = makeTracer(idle(3.0));
  ASSERT_EQ(queue->delayed().size(), 1u);
  EXPECT_EQ(queue->delayed()[0].first, 3.0);
  queue->fireLatest();
  EXPECT_TRUE(tracer->isFinished());
  EXPECT_TRUE(hub->captured().empty());
  EXPECT_TRUE(env.log->contains("it had no children, will not keep transaction."));
}

// Starting a child cancels the pending idle block, and finishing the last open child schedules a
// new one. The manual queue keeps the cancelled entry, so a total of two with the second
// uncancelled shows exactly one rearming.
TEST_F(TracerTest, ChildCancelsIdleTimeoutAndItsFinishRearmsIt) {
  const auto tracer = makeTracer(idle(3.0));
  // Keeps a handle to the first block, because fireLatest() will reach only the newer one once the
  // timeout has been rearmed.
  const auto first = queue->delayed().at(0).second;
  const auto child = tracer->startChildWithOperation("ui.load");
  EXPECT_TRUE(first->isCancelled());
  first->perform();  // cancelled: does nothing
  EXPECT_FALSE(tracer->isFinished());
  child->finish();
  ASSERT_EQ(queue->delayed().size(), 2u);
  EXPECT_FALSE(queue->delayed()[1].second->isCancelled());
  queue->fireLatest();
  ASSERT_EQ(hub->captured().size(), 1u);
  // No explicit finish: the idle timeout ends it with the tracer's own status.
  EXPECT_EQ(tracer->status(), RurereSpanStatus::undefined);
}

// A null block means that no timeout could ever end this tracer, so it finishes inside make()
// instead of staying open. It has no children by then and is therefore not captured.
TEST_F(TracerTest, IdleTimeoutThatCannotBeScheduledEndsTheTracerAtOnce) {
  struct NoBlocks final : RurereDispatchQueueWrapper {
    RurereDispatchBlock createDispatchBlock(RurereBlock) override { return nullptr; }
  };
  RurereTracerConfiguration configuration = idle(2.0);
  configuration.timerFactory = timers;
  // Built without makeTracer(), which would replace this queue with the fixture's own.
  configuration.dispatchQueueWrapper = std::make_shared<NoBlocks>();
  const auto tracer = RurereTracer::make(RurereTransactionContext("T", "op"), hub, configuration);
  EXPECT_TRUE(tracer->isFinished());
  EXPECT_TRUE(env.log->contains("Couldn't create idle time out block."));
  EXPECT_TRUE(hub->captured().empty());
}

// The finished child is needed because a childless tracer is dropped at the timeout. Its finish
// rearms the timeout, and the block fired then must leave the status set in between untouched.
TEST_F(TracerTest, AutoGeneratedStatusSetBeforeIdleTimeoutIsKept) {
  const auto tracer = makeTracer(idle(1.0));
  tracer->startChildWithOperation("a")->finish();
  tracer->setStatus(RurereSpanStatus::internalError);
  queue->fireLatest();
  ASSERT_EQ(hub->captured().size(), 1u);
  EXPECT_EQ(tracer->status(), RurereSpanStatus::internalError);
}

// The limit is exclusive: 499.9 seconds is still captured, while exactly 500 seconds is already
// too long and the transaction is discarded.
TEST_F(TracerTest, MaximumDurationOfAutoGeneratedTransactions) {
  const std::vector<std::pair<milliseconds, bool>> cases = {
      {milliseconds(499900), true}, {milliseconds(500000), false}, {milliseconds(600000), false}};
  for (const auto& [duration, capturedExpected] : cases) {
    // A new hub for each case keeps the counts apart, and leaves the fixture's hub empty for the
    // manual tracer at the end.
    auto localHub = std::make_shared<RecordingHub>();
    RurereTracerConfiguration configuration = waiting();
    configuration.timerFactory = timers;
    configuration.dispatchQueueWrapper = queue;
    const auto tracer =
        RurereTracer::make(RurereTransactionContext("T", "op"), localHub, configuration);
    // The child spans the whole duration. Without it, finish() would end the tracer at once and
    // the advance would not lengthen it. The deadline timer does not interfere, as manual timers
    // run only through fire().
    const auto child = tracer->startChildWithOperation("c");
    tracer->finish();
    env.clock->advance(duration);
    child->finish();
    EXPECT_EQ(localHub->captured().size(), capturedExpected ? 1u : 0u) << duration.count();
  }
  // Manual transactions have no maximum.
  const auto manual = makeTracer();
  env.clock->advance(milliseconds(900000));
  manual->finish();
  EXPECT_EQ(hub->captured().size(), 1u);
}

// The manual tracer schedules no timer, so index 0 belongs to the waiting tracer. Firing it ends
// the tracer and its open child as deadlineExceeded and captures them, although nobody called
// finish().
TEST_F(TracerTest, DeadlineOnlyForAutoGeneratedAndEndsEverythingAsExceeded) {
  const auto manual = makeTracer();
  EXPECT_TRUE(timers->scheduled.empty());

  const auto tracer = makeTracer(waiting());
  ASSERT_EQ(timers->scheduled.size(), 1u);
  // The deadline is a one-shot of 30 seconds. The clock is advanced by the same amount before
  // firing, as the timer factory does not look at the clock.
  EXPECT_EQ(timers->scheduled[0].interval, 30.0);
  EXPECT_FALSE(timers->scheduled[0].repeats);
  const auto child = tracer->startChildWithOperation("slow");
  env.clock->advance(milliseconds(30000));
  timers->fire(0);
  ASSERT_EQ(hub->captured().size(), 1u);
  EXPECT_EQ(child->status(), RurereSpanStatus::deadlineExceeded);
  EXPECT_EQ(tracer->status(), RurereSpanStatus::deadlineExceeded);
  EXPECT_FALSE(timers->scheduled[0].timer->isValid());
}

// A waiting tracer with no children is captured by finish() straight away, unlike an idle one that
// times out. Its deadline handle is invalidated too, so the later fire(0) skips the block and the
// count stays at one.
TEST_F(TracerTest, FinishingCancelsTheDeadline) {
  const auto tracer = makeTracer(waiting());
  ASSERT_EQ(timers->scheduled.size(), 1u);
  tracer->finish();
  EXPECT_FALSE(timers->scheduled[0].timer->isValid());
  timers->fire(0);  // an invalidated timer does not fire
  EXPECT_EQ(hub->captured().size(), 1u);
}

// The tracer does not keep its hub alive. Here the only owner goes out of scope before the tracer
// is made, so finishing still works but captures nothing, and there are no options from which to
// build a trace context.
TEST_F(TracerTest, WithoutHubNothingIsCaptured) {
  std::weak_ptr<RurereTracerHub> gone;
  {
    auto temporary = std::make_shared<RecordingHub>();
    gone = temporary;
  }
  const auto tracer = RurereTracer::make(RurereTransactionContext("T", "op"), gone);
  tracer->finish();
  EXPECT_TRUE(tracer->isFinished());
  EXPECT_TRUE(env.log->contains("Hub was nil for tracer"));
  EXPECT_EQ(tracer->traceContext(), nullptr);
}

// The provider is given the frames of the tracer and its children in one list, without removing
// duplicates: one on the tracer plus two on the child makes three, though all three are the same
// object.
TEST_F(TracerTest, FramesOfTracerAndChildrenBringDebugImages) {
  std::size_t framesSeen = 0;
  RurereTracerConfiguration configuration;
  configuration.debugImageProvider = [&](const std::vector<std::shared_ptr<RurereFrame>>& frames) {
    framesSeen = frames.size();
    return std::vector<std::shared_ptr<RurereDebugMeta>>{std::make_shared<RurereDebugMeta>()};
  };
  const auto plain = makeTracer(configuration);
  plain->finish();
  // Without frames the debug metadata stays unset, rather than becoming an empty list.
  EXPECT_FALSE(hub->captured().at(0)->debugMeta);
  EXPECT_EQ(framesSeen, 0u);

  const auto tracer = makeTracer(configuration);
  const auto frame = std::make_shared<RurereFrame>();
  tracer->setFrames(std::vector<std::shared_ptr<RurereFrame>>{frame});
  tracer->startChildWithOperation("io")->setFrames(
      std::vector<std::shared_ptr<RurereFrame>>{frame, frame});
  tracer->finish();
  ASSERT_TRUE(hub->captured().at(1)->debugMeta);
  EXPECT_EQ(hub->captured().at(1)->debugMeta->size(), 1u);
  EXPECT_EQ(framesSeen, 3u);
}

// A tracer resolves to itself and its child to the tracer. The no-op span, null and a span made
// outside a tracer resolve to null, so callers have to handle that.
TEST_F(TracerTest, GetTracer) {
  const auto tracer = makeTracer();
  const auto child = tracer->startChildWithOperation("c");
  const auto grandchild = child->startChildWithOperation("g");
  EXPECT_EQ(RurereTracer::getTracer(tracer), tracer);
  EXPECT_EQ(RurereTracer::getTracer(child), tracer);
  // A grandchild is parented to the span that started it, not to the root.
  EXPECT_EQ(*grandchild->parentSpanId(), child->spanId());
  EXPECT_EQ(RurereTracer::getTracer(RurereNoOpSpan::shared()), nullptr);
  EXPECT_EQ(RurereTracer::getTracer(nullptr), nullptr);
  EXPECT_EQ(RurereTracer::getTracer(std::make_shared<RurereSpan>(RurereSpanContext("x"))), nullptr);
}

TEST_F(TracerTest, TransactionJsonCarriesMeasurementsTagsExtraAndNameSource) {
  const auto tracer =
      RurereTracer::make(RurereTransactionContext("Cart", RurereTransactionNameSource::component,
                                                  "ui.load", "auto.ui"),
                         hub, {.timerFactory = timers, .dispatchQueueWrapper = queue});
  // A later value for the same name replaces the earlier one, so 4 is reported and not 3. The unit
  // is written only when one is given, and a measurement set on a child ends up among the
  // transaction's own.
  tracer->setMeasurement("frames_slow", 3);
  tracer->setMeasurement("app_start", 1.5, RurereMeasurementUnitDuration::second());
  tracer->setMeasurement("frames_slow", 4);
  tracer->startChildWithOperation("c")->setMeasurement("from_child", 2);
  tracer->setTagValue("screen", std::string("cart"));
  // Keys with this prefix are internal data: they can be stored on the tracer but must not appear
  // in the serialized extra.
  tracer->setDataValue("__rurere_private", Value(1));
  tracer->finish();
  ASSERT_EQ(hub->captured().size(), 1u);
  const auto transaction = hub->captured()[0];
  // Gives the transaction tags of its own that collide with the tracer's. On serializing, the
  // tracer's "cart" wins over "old", while "env", which only the transaction has, survives.
  transaction->tags = std::map<std::string, std::string>{{"screen", "old"}, {"env", "x"}};
  const auto json = transaction->serialize();
  EXPECT_EQ(*json.find("measurements"),
            Value(ValueDictionary{
                {"frames_slow", Value(ValueDictionary{{"value", 4.0}})},
                {"app_start", Value(ValueDictionary{{"value", 1.5}, {"unit", "second"}})},
                {"from_child", Value(ValueDictionary{{"value", 2.0}})}}));
  EXPECT_EQ(*json.find("transaction_info"), Value(ValueDictionary{{"source", "component"}}));
  EXPECT_EQ(*json.find("tags"), Value(ValueDictionary{{"screen", "cart"}, {"env", "x"}}));
  const auto* extra = json.find("extra")->dictionaryValue();
  EXPECT_TRUE(extra->contains("thread.id"));
  EXPECT_FALSE(extra->contains("__rurere_private"));

  // Zero and the unlisted value 6 both give "custom", so an unknown raw number still yields a
  // valid name.
  const std::vector<std::pair<std::int64_t, std::string_view>> sources = {
      {0, "custom"},    {1, "url"},  {2, "route"}, {3, "view"},
      {4, "component"}, {5, "task"}, {6, "custom"}};
  for (const auto& [raw, name] : sources) {
    EXPECT_EQ(string_for_name_source(static_cast<RurereTransactionNameSource>(raw)), name);
  }
}

// The context draws on four places: key and release come from the hub's options, the user segment
// from its scope, the trace id from the tracer, and name, sampling decision and rate from the
// transaction context.
TEST_F(TracerTest, TraceContextFromHubOptionsAndScope) {
  auto options = std::make_shared<RurereOptions>();
  options->releaseName = "app@1";
  options->setParsedDsn(RurereDsn::initWithString("https://pubkey@rurere.invalid/7", nullptr));
  hub->setOptions(options);
  RurereTransactionContext context("Checkout", "ui.action", RurereSampleDecision::yes);
  context.setSampleRate(0.25);
  const auto tracer = RurereTracer::make(context, hub, {.timerFactory = timers});
  const auto traceContext = tracer->traceContext();
  ASSERT_TRUE(traceContext);
  // Compares pointers: the context is built once and then reused, so repeated calls hand out the
  // same object.
  EXPECT_EQ(traceContext, tracer->traceContext());
  EXPECT_EQ(traceContext->traceId(), tracer->traceId());
  EXPECT_EQ(traceContext->publicKey(), "pubkey");
  EXPECT_EQ(traceContext->releaseName(), "app@1");
  EXPECT_EQ(traceContext->transaction(), "Checkout");
  EXPECT_EQ(traceContext->userSegment(), "vip");
  // The decision and the rate are carried as text, hence the string comparisons.
  EXPECT_EQ(traceContext->sampled(), "true");
  EXPECT_EQ(traceContext->sampleRate(), "0.25");
  tracer->finish();
}

// The delegate can redirect where new children attach. Its answer is used only if that span
// belongs to this tracer; the detached "stranger" is ignored, and the child goes under the tracer
// itself.
TEST_F(TracerTest, DelegateChoosesTheActiveSpan) {
  struct Delegate final : RurereTracerDelegate {
    std::shared_ptr<RurereSpan> active;
    int finished = 0;
    std::shared_ptr<RurereSpan> activeSpanForTracer(const RurereTracer&) override { return active; }
    void tracerDidFinish(const RurereTracer&) override { ++finished; }
  };
  const auto delegate = std::make_shared<Delegate>();
  const auto tracer = makeTracer();
  tracer->setDelegate(delegate);
  const auto parent = tracer->startChildWithOperation("parent");
  delegate->active = parent;
  const auto nested = tracer->startChildWithOperation("nested");
  EXPECT_EQ(*nested->parentSpanId(), parent->spanId());
  delegate->active = std::make_shared<RurereSpan>(RurereSpanContext("stranger"));
  EXPECT_EQ(*tracer->startChildWithOperation("top")->parentSpanId(), tracer->spanId());
  int callbacks = 0;
  // Delegate and finish callback are separate channels, and a single finish() must reach each
  // exactly once.
  tracer->setFinishCallback([&](const std::shared_ptr<RurereTracer>& t) {
    EXPECT_EQ(t, tracer);
    ++callbacks;
  });
  tracer->finish();
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_EQ(callbacks, 1);
}

// Stands in for the profilers: counts the calls and hands out one item.
class FakeProfiling final : public RurereTracerProfiling {
 public:
  bool isTracingAppLaunch() const override { return false; }
  // Returning true reports that the profiler started, which the test then sees as isProfiling().
  // The recorded id ties the later discard to the same tracer.
  bool startWithTracer(const RurereId& id) override {
    started.push_back(id);
    return true;
  }
  void recordMetrics() override { ++metrics; }
  void discardProfilerForTracer(const RurereId& id) override { discarded.push_back(id); }
  // The declared length of 2 matches the two payload bytes, so the item is consistent in itself.
  std::shared_ptr<const RurereEnvelopeItem> profileEnvelopeItemForTransaction(
      const RurereTransaction&, RurereDate) override {
    return std::make_shared<const RurereEnvelopeItem>(
        std::make_shared<const RurereEnvelopeItemHeader>("profile", 2),
        RurereEnvelopeItem::Data{'{', '}'});
  }
  std::vector<RurereId> started;
  std::vector<RurereId> discarded;
  int metrics = 0;
};

TEST_F(TracerTest, ProfiledTransactionCarriesTheProfileItem) {
  const auto profiling = std::make_shared<FakeProfiling>();
  // Installs the fake for the whole process, so it has to be taken out again at the end or later
  // tests would run against it.
  set_tracer_profiling(profiling);
  {
    RurereTracerConfiguration configuration;
    // This decision is what turns profiling on; the tracer made further down without one is not
    // profiled and must not add to the started or discarded lists.
    configuration.profilesSamplerDecision =
        std::make_shared<const RurereSamplerDecision>(RurereSampleDecision::yes, 1.0);
    const auto tracer = makeTracer(configuration);
    EXPECT_TRUE(tracer->isProfiling());
    ASSERT_EQ(profiling->started.size(), 1u);
    EXPECT_EQ(*tracer->internalID(), profiling->started[0]);
    tracer->finish();
    ASSERT_EQ(hub->itemCounts(), std::vector<std::size_t>{1});
    EXPECT_EQ(profiling->metrics, 1);
    const auto unprofiled = makeTracer();
    EXPECT_FALSE(unprofiled->isProfiling());
    hub = nullptr;  // the captured transaction holds the tracer
  }
  // Removed only after the inner scope has released the tracer, so that the discard still reaches
  // the fake.
  set_tracer_profiling(nullptr);
  ASSERT_EQ(profiling->discarded.size(), 1u);
  EXPECT_EQ(profiling->discarded[0], profiling->started[0]);
}

// Children start and finish on many threads while the tracer waits for
// them: exactly one capture, holding every child.
TEST_F(TracerTest, ConcurrentChildrenEndTheTransactionExactlyOnce) {
  // Eight gate children are opened before finish(), so the tracer is waiting but cannot end.
  // Workers may therefore still add children after finish(), and whichever gate closes last
  // triggers the single capture.
  const auto tracer = makeTracer(waiting());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::shared_ptr<RurereSpan>> gate;
  for (int i = 0; i < kThreads; ++i) gate.push_back(tracer->startChildWithOperation("gate"));
  tracer->finish();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        auto span = tracer->startChildWithOperation("work");
        span->setDataValue("j", Value(j));
        span->setTagValue("t", std::to_string(i));
        span->finish();
      }
      // Each thread closes only its own gate, after its 25 work spans have ended, so no thread can
      // start a span on a finished tracer.
      gate[static_cast<std::size_t>(i)]->finish();
    });
  }
  // The threads use locals of this test by reference, so all of them have to be joined before it
  // returns.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(hub->waitForCaptures(1));
  const auto captured = hub->captured();
  ASSERT_EQ(captured.size(), 1u);
  // The gates keep the transaction open until every thread is done.
  EXPECT_EQ(captured[0]->spans.size(), static_cast<std::size_t>(kThreads * (kPerThread + 1)));
  // Serializing afterwards also walks the data and tags that were written from the worker threads.
  EXPECT_FALSE(captured[0]->serialize().empty());
}

}  // namespace
}  // namespace rurere
