// Profilers as tracers use them: one shared run for overlapping profiled
// transactions, the "profile" item cut to each transaction, the 30 s timeout
// (fired by hand here), and the launch-profiling configuration file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/shared_date_provider.h"
#include "telemetry/rurere/performance/profiling/launch_profiling.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction.h"
#include "telemetry/rurere/store/launch_profile_config.h"
#include "telemetry/rurere/transport/envelope.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

namespace rurere {
namespace {

// Samplers and timeouts the test drives by hand.
struct Controls {
  // Guards every list and the counter below, since the profiler's calls and the test's may come
  // from different threads.
  std::mutex mutex;
  // One entry for each sampler started, in order, so the last one belongs to the newest run.
  // Entries stay after a run has stopped, which lets a test feed a sample that comes too late.
  std::vector<profiling::SampleCallback> samplers;
  std::vector<std::shared_ptr<std::atomic<bool>>> sampling;
  std::vector<std::function<void()>> timeouts;
  std::vector<double> timeoutSeconds;
  int cancelled = 0;

  // Plays the part of the sampling thread: hands one backtrace to the newest run. At least one
  // sampler must have been started, because back() needs a list that isn't empty.
  void feed(std::uint64_t thread, std::uint64_t timestamp, std::vector<std::uint64_t> addresses) {
    profiling::SampleCallback callback;
    {
      const std::lock_guard lock(mutex);
      // The callback is copied under the lock and called without it. The mutex is not recursive,
      // so a callback that led back into these controls would otherwise deadlock.
      callback = samplers.back();
    }
    profiling::Backtrace bt;
    bt.threadMetadata.threadID = thread;
    bt.absoluteTimestamp = timestamp;
    bt.addresses = std::move(addresses);
    callback(bt);
  }
  std::size_t samplerCount() {
    const std::lock_guard lock(mutex);
    return samplers.size();
  }
  // Returns a copy for the caller to run once the lock is released. The cancel function installed
  // by the fixture takes the same mutex, so running a timeout under the lock could block on
  // itself.
  std::function<void()> lastTimeout() {
    const std::lock_guard lock(mutex);
    return timeouts.back();
  }
};

// Takes no samples itself; backtraces come from Controls::feed(). The flag is shared with
// Controls, so it can still be read after the profiler has destroyed the sampler.
class ManualSampler final : public RurereProfilerSampler {
 public:
  explicit ManualSampler(std::shared_ptr<std::atomic<bool>> sampling)
      : sampling_(std::move(sampling)) {}
  void stop() override { sampling_->store(false); }
  bool isSampling() const override { return sampling_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> sampling_;
};

// Stands in for the hub: it keeps each captured transaction with its envelope items and lets a
// test wait for the one that belongs to a given tracer.
class CapturingHub final : public RurereTracerHub {
 public:
  CapturingHub() {
    auto options = std::make_shared<RurereOptions>();
    options->environment = "profiling-test";
    options->releaseName = "pexamo@2.0";
    options_ = options;
  }
  void captureTransaction(
      const std::shared_ptr<RurereTransaction>& transaction,
      const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& items) override {
    const std::lock_guard lock(mutex_);
    captures_.emplace_back(transaction, items);
    changed_.notify_all();
  }
  void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>&) override {}
  std::shared_ptr<const RurereOptions> options() const override { return options_; }
  std::optional<std::string> scopeUserSegment() const override { return std::nullopt; }
  std::optional<std::string> scopeReplayId() const override { return std::nullopt; }

  // The items captured with the transaction of `tracer`.
  std::optional<std::vector<std::shared_ptr<const RurereEnvelopeItem>>> itemsFor(
      const std::shared_ptr<RurereTracer>& tracer) {
    // A transaction may be captured on another thread after finish() has returned, so this waits
    // up to 20 s. The result is empty when nothing came for that tracer, which differs from a
    // captured transaction with no items.
    std::unique_lock lock(mutex_);
    std::optional<std::vector<std::shared_ptr<const RurereEnvelopeItem>>> found;
    // The condition is tested before the first wait, so a capture that is already there returns at
    // once. All captures are scanned again after each wake-up, and the latest match wins.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [transaction, items] : captures_) {
        if (transaction->trace == tracer) found = items;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::shared_ptr<const RurereOptions> options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::shared_ptr<RurereTransaction>,
                        std::vector<std::shared_ptr<const RurereEnvelopeItem>>>>
      captures_;
};

// Parses the first item of type "profile" and checks that its header gives the real byte count.
// Without such an item the test fails and the caller gets a null value, so lookups that follow
// find no samples.
nlohmann::json profileJson(const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& items) {
  for (const auto& item : items) {
    if (item->header()->type() == "profile") {
      const auto& data = item->data();
      EXPECT_EQ(item->header()->length(), data.size());
      return nlohmann::json::parse(std::string(data.begin(), data.end()));
    }
  }
  ADD_FAILURE() << "no profile item";
  return {};
}

class ProfilingProfiler : public ::testing::Test {
 protected:
  void SetUp() override {
    RurereProfilerEnvironment environment;
    // The lambdas hold the controls by shared ownership, not through the fixture, so a call that
    // comes late still finds them alive.
    environment.startSampler = [controls = controls_](profiling::SampleCallback callback) {
      auto sampling = std::make_shared<std::atomic<bool>>(true);
      const std::lock_guard lock(controls->mutex);
      controls->samplers.push_back(std::move(callback));
      controls->sampling.push_back(sampling);
      return std::unique_ptr<RurereProfilerSampler>(std::make_unique<ManualSampler>(sampling));
    };
    environment.scheduleTimeout = [controls = controls_](double seconds,
                                                         std::function<void()> fire) {
      const std::lock_guard lock(controls->mutex);
      controls->timeouts.push_back(std::move(fire));
      controls->timeoutSeconds.push_back(seconds);
      // Cancelling is counted, but the stored function stays in the list, so a test can still fire
      // a timeout by hand.
      return std::function<void()>([controls] {
        const std::lock_guard inner(controls->mutex);
        ++controls->cancelled;
      });
    };
    set_profiler_environment(std::move(environment));
    // The callback counts lost profiles through a pointer to this fixture. TearDown() must
    // therefore remove it before the fixture is destroyed.
    set_tracer_profiling(
        std::make_shared<RurereTracerProfilingImpl>([this] { lostProfiles_.fetch_add(1); }));
  }
  void TearDown() override {
    set_tracer_profiling(nullptr);
    set_profiler_environment({});
  }

  // Both the transaction and its profile are decided as sampled in advance, so no random draw can
  // leave a test without a profiler.
  std::shared_ptr<RurereTracer> startProfiledTracer(const std::string& name) {
    auto configuration = RurereTracerConfiguration::defaultConfiguration();
    configuration.profilesSamplerDecision =
        std::make_shared<const RurereSamplerDecision>(RurereSampleDecision::yes, 1.0);
    return RurereTracer::make(RurereTransactionContext(name, "test.op", RurereSampleDecision::yes),
                              hub_, configuration);
  }

  static std::uint64_t now() { return shared_date_provider()->systemTime(); }

  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
  std::shared_ptr<CapturingHub> hub_ = std::make_shared<CapturingHub>();
  std::atomic<int> lostProfiles_{0};
};

TEST_F(ProfilingProfiler, TransactionCarriesProfileOfItsWindow) {
  const auto tracer = startProfiledTracer("checkout");
  ASSERT_TRUE(tracer->isProfiling());
  const std::vector<std::uint64_t> chain = {0xA3, 0xA2, 0xA1};
  // One nanosecond before the start is the closest a sample can be and still fall outside the
  // window.
  controls_->feed(11, tracer->startSystemTime() - 1, {0xFF});  // before the transaction
  // Kept in a variable because the elapsed time expected below is this value minus the tracer's
  // start.
  const auto first = now();
  controls_->feed(11, first, chain);
  controls_->feed(11, now(), chain);
  tracer->finish();
  // One second after the end. The payload may be built before or after this call; in both cases
  // the sample must not appear in it.
  controls_->feed(11, now() + 1'000'000'000, {0xEE});  // after it

  const auto items = hub_->itemsFor(tracer);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  const auto payload = profileJson(*items);
  const auto& samples = payload["profile"]["samples"];
  // Of the four backtraces fed, the two inside the transaction remain.
  ASSERT_EQ(samples.size(), 2u);
  const auto& stacks = payload["profile"]["stacks"];
  const auto& frames = payload["profile"]["frames"];
  for (const auto& sample : samples) {
    EXPECT_EQ(sample["thread_id"], "11");
    // Samples refer to stacks by index, and stacks refer to frames by index. The innermost
    // address, 0xA3, comes first, as it was fed.
    const auto& stack = stacks[sample["stack_id"].get<std::size_t>()];
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(frames[stack[0].get<std::size_t>()]["instruction_addr"], "0x00000000000000a3");
    EXPECT_EQ(frames[stack[2].get<std::size_t>()]["instruction_addr"], "0x00000000000000a1");
  }
  EXPECT_EQ(samples[0]["elapsed_since_start_ns"],
            std::to_string(first - tracer->startSystemTime()));
  EXPECT_EQ(payload["truncation_reason"], "normal");
  EXPECT_EQ(payload["environment"], "profiling-test");
  EXPECT_EQ(payload["release"], "pexamo@2.0");
  EXPECT_EQ(payload["transaction"]["name"], "checkout");
  EXPECT_EQ(payload["transaction"]["trace_id"], tracer->traceId().rurereIdString());
  EXPECT_TRUE(payload.contains("timestamp"));
  EXPECT_TRUE(payload.contains("platform"));
  // The last linked transaction stopped the run.
  EXPECT_FALSE(RurereLegacyProfiler::isCurrentlyProfiling());
  EXPECT_EQ(lostProfiles_.load(), 0);
}

TEST_F(ProfilingProfiler, OverlappingTransactionsShareOneRun) {
  const auto a = startProfiledTracer("a");
  const auto profiler = RurereLegacyProfiler::current();
  const auto b = startProfiledTracer("b");
  EXPECT_EQ(RurereLegacyProfiler::current(), profiler);
  EXPECT_EQ(controls_->samplerCount(), 1u);
  // Both transactions are open here, so these two samples fall in both windows. With the one fed
  // after a has finished, b ends up with three.
  controls_->feed(3, now(), {0x10});
  controls_->feed(3, now(), {0x10});

  a->finish();
  // Waiting for the capture makes sure a has been dealt with before the state of the run is
  // checked.
  ASSERT_TRUE(hub_->itemsFor(a).has_value());
  EXPECT_TRUE(profiler->isRunning());  // b still uses it
  controls_->feed(3, now(), {0x20});
  b->finish();
  const auto itemsB = hub_->itemsFor(b);
  ASSERT_TRUE(itemsB.has_value());
  EXPECT_FALSE(profiler->isRunning());
  EXPECT_EQ(profiler->truncationReason(), RurereProfilerTruncationReason::normal);
  EXPECT_EQ(profileJson(*itemsB)["profile"]["samples"].size(), 3u);
}

TEST_F(ProfilingProfiler, TimeoutStopsTheRunAndMarksTheProfile) {
  const auto tracer = startProfiledTracer("long");
  // The run is held here because current() returns a different one once a new transaction starts
  // after the timeout.
  const auto profiler = RurereLegacyProfiler::current();
  {
    const std::lock_guard lock(controls_->mutex);
    ASSERT_EQ(controls_->timeoutSeconds.size(), 1u);
    EXPECT_EQ(controls_->timeoutSeconds[0], 30.0);
  }
  // Two samples are the least that make a profile; with one, the payload would be dropped and the
  // timeout reason could not be checked.
  controls_->feed(5, now(), {0x1});
  controls_->feed(5, now(), {0x2});
  controls_->lastTimeout()();  // 30 s have passed
  EXPECT_FALSE(profiler->isRunning());
  EXPECT_EQ(profiler->truncationReason(), RurereProfilerTruncationReason::timeout);

  // A transaction starting now gets a new run.
  const auto next = startProfiledTracer("next");
  ASSERT_NE(RurereLegacyProfiler::current(), profiler);
  EXPECT_NE(RurereLegacyProfiler::current()->profilerId(), profiler->profilerId());
  EXPECT_EQ(controls_->samplerCount(), 2u);

  // This transaction finishes while the second run is active, yet it must get the data of its own
  // run. The reason "timeout" shows that it did.
  tracer->finish();
  const auto items = hub_->itemsFor(tracer);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(profileJson(*items)["truncation_reason"], "timeout");

  // Too few samples in the second run: no item, one lost profile.
  next->finish();
  const auto nextItems = hub_->itemsFor(next);
  ASSERT_TRUE(nextItems.has_value());
  // The transaction itself is still captured; it just has no profile item. The count of one below
  // also shows that the timed-out profile was not counted as lost.
  EXPECT_TRUE(nextItems->empty());
  EXPECT_EQ(lostProfiles_.load(), 1);
}

TEST_F(ProfilingProfiler, ContinuousRunStartsOnceAndStopOnlyLogsWhenIdle) {
  RurereContinuousProfiler::start();
  // A second start while the run is active must change nothing, which is why one sampler is
  // expected below.
  RurereContinuousProfiler::start();
  EXPECT_TRUE(RurereContinuousProfiler::isCurrentlyProfiling());
  EXPECT_EQ(controls_->samplerCount(), 1u);
  {
    const std::lock_guard lock(controls_->mutex);
    EXPECT_TRUE(controls_->timeouts.empty());  // no timeout in continuous mode
  }
  RurereContinuousProfiler::stop();
  EXPECT_FALSE(RurereContinuousProfiler::isCurrentlyProfiling());
  RurereContinuousProfiler::stop();
}

TEST_F(ProfilingProfiler, DiscardedTracerReleasesItsLink) {
  // The id is linked directly, without a tracer, so that discarding can be tested apart from
  // finishing a transaction.
  const auto id = RurereId();
  ASSERT_TRUE(RurereLegacyProfiler::startWithTracer(id));
  const auto profiler = RurereLegacyProfiler::current();
  // This was the run's one link, so dropping it must stop the run, and a later lookup by the id
  // must find nothing.
  discard_profiler_for_tracer(id);
  EXPECT_FALSE(profiler->isRunning());
  EXPECT_EQ(profiler_for_finished_tracer(id), nullptr);
}

// Exits with the number of the first check that failed, 0 when all held.
[[noreturn]] void nextLaunchConfigurationFollowsOptions() {
  // Checks are numbered in the order they run, so exit code 6 means that the file was still there
  // after the profile rate went to zero. A check added in the middle shifts the numbers after it.
  int step = 0;
  const auto check = [&step](bool held) {
    ++step;
    if (!held) std::_Exit(step);
  };
  check(launch_profile_config_url().has_value());
  // The rates used here are 0.0 and 1.0, so the outcome doesn't depend on the numbers drawn.
  RurereRandom random(7);
  RurereOptions options;
  options.enableAppLaunchProfiling = true;
  options.setTracesSampleRate(1.0);
  options.setProfilesSampleRate(1.0);

  configure_launch_profiling(options, random);
  check(std::filesystem::exists(*launch_profile_config_url()));
  const auto config = launch_profile_config_read();
  check(config.has_value() && config->find("traces") != nullptr &&
        config->find("profiles") != nullptr);
  // The pointers can be followed without a test because the check above has already ended the
  // process if an entry was missing.
  check(config->find("traces")->doubleValue() == 1.0);
  check(config->find("profiles")->doubleValue() == 1.0);

  // A profile rate of zero samples the launch profile out: the file goes.
  options.setProfilesSampleRate(0.0);
  configure_launch_profiling(options, random);
  check(!std::filesystem::exists(*launch_profile_config_url()));

  // The file is written again so that the removal at SDK start has something to remove.
  options.setProfilesSampleRate(1.0);
  configure_launch_profiling(options, random);
  check(launch_profile_config_exists());
  options.enableAppLaunchProfiling = false;
  manage_launch_profile_on_sdk_start(options, nullptr, random);
  check(!launch_profile_config_exists());
  std::_Exit(0);
}

// The configuration's place is fixed when the SDK loads: the check runs in a
// new process of this binary with a private data directory.
TEST(ProfilingLaunchDeathTest, NextLaunchConfigurationFollowsOptions) {
  SharedCrashDirectory home("RURERE_PROFILING_LAUNCH_CONFIG_DIR");
  // Set before the child process starts, which inherits it. Setting it inside the child would be
  // too late, as the path is fixed by then.
  const ScopedTestEnvironment data("XDG_DATA_HOME", home.path().c_str());
  EXPECT_EXIT(nextLaunchConfigurationFollowsOptions(), ::testing::ExitedWithCode(0), "");
}

TEST(ProfilingLaunch, DecisionNeedsBothOptionsAndBothSamples) {
  RurereRandom random(3);
  struct Case {
    bool launch;
    std::optional<double> traces, profiles;
    bool expected;
  };
  // The first case meets every condition; each of the others breaks one of them: the launch
  // option, a missing traces rate, a traces rate of zero, a profiles rate of zero.
  const std::vector<Case> cases = {
      {true, 1.0, 1.0, true},  {false, 1.0, 1.0, false}, {true, std::nullopt, 1.0, false},
      {true, 0.0, 1.0, false}, {true, 1.0, 0.0, false},
  };
  for (const auto& c : cases) {
    RurereOptions options;
    options.enableAppLaunchProfiling = c.launch;
    options.setTracesSampleRate(c.traces);
    options.setProfilesSampleRate(c.profiles);
    const auto decision = should_profile_next_launch(options, random);
    EXPECT_EQ(decision.shouldProfile, c.expected);
    // The two decisions are looked at when the answer is yes; they must carry the rates from the
    // options, which the next launch will need.
    if (decision.shouldProfile) {
      EXPECT_EQ(decision.tracesDecision->sampleRate(), c.traces);
      EXPECT_EQ(decision.profilesDecision->sampleRate(), c.profiles);
    }
  }
}

// What a launch found when the SDK loaded: exits 0 when the flag and the
// tracer are as expected and a launch tracer is captured with its profile by
// the hub named at SDK start.
[[noreturn]] void checkLaunchStartedAtLoad(bool flag, bool expectTracer) {
  // Holding the tracer here keeps it alive after the launch profile is stopped, so that its
  // capture can be looked up by identity.
  auto tracer = launch_tracer();
  // The exit codes tell which step failed, from 2 for the flag to 8 for something left behind at
  // the end. Flag and tracer are checked apart because a configuration without a profile rate sets
  // the flag but makes no tracer.
  if (is_tracing_app_launch() != flag) std::_Exit(2);
  if ((tracer != nullptr) != expectTracer) std::_Exit(3);
  const auto hub = std::make_shared<CapturingHub>();
  if (tracer) {
    if (!tracer->isProfiling() || !RurereLegacyProfiler::isCurrentlyProfiling()) std::_Exit(4);
    // The rate 0.5 is the "traces" value of the one case that expects a tracer, so it shows that
    // the file's rate reached the transaction.
    if (tracer->transactionContext().name() != "launch" ||
        tracer->transactionContext().sampleRate() != 0.5)
      std::_Exit(5);
    // The real sampler runs at about 100 Hz; give it a few ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Also called when there is no launch tracer, where it must simply return. The hub is given here
  // because the tracer was created at load, before this hub existed.
  stop_launch_profile(hub);
  if (tracer) {
    const auto items = hub->itemsFor(tracer);
    if (!items || items->size() != 1) std::_Exit(6);
    // If no profile item came, the parsed value is null and has no samples, so that failure ends
    // in code 7 as well.
    if (profileJson(*items)["profile"]["samples"].size() < 2) std::_Exit(7);
  }
  // The local reference goes first; after that, neither a launch tracer nor a run may remain.
  tracer.reset();
  if (launch_tracer() != nullptr || RurereLegacyProfiler::isCurrentlyProfiling()) std::_Exit(8);
  std::_Exit(0);
}

// Launch profiling starts while the SDK loads, once per process: each case
// is a new process of this binary whose data directory holds the case's
// configuration (written here, where the file is, not through the SDK).
TEST(ProfilingLaunchDeathTest, PreviousLaunchConfigurationStartsTheLaunchTransactionAtLoad) {
  struct Case {
    std::optional<platform::ValueDictionary> config;
    bool flag;
    bool tracer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {platform::ValueDictionary{{"traces", 1.0}}, true, false},  // no profile rate
      {platform::ValueDictionary{{"traces", 0.5}, {"profiles", 0.25}}, true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index gives every case a variable of its own, and so a separate directory: a file
    // written for one case can't be found by the next.
    const std::string variable = "RURERE_PROFILING_LAUNCH_CASE_DIR_" + std::to_string(i);
    SharedCrashDirectory home(variable.c_str());
    const ScopedTestEnvironment data("XDG_DATA_HOME", home.path().c_str());
    const auto file = std::filesystem::path(home.path()) / "do.vododi" / "profileLaunch";
    std::filesystem::create_directories(file.parent_path());
    // The first case needs the file to be absent, so anything left in the directory is removed
    // before a configuration is written.
    std::filesystem::remove(file);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // It has to be complete before the child starts, because the child reads it while loading,
    // ahead of any test code.
    if (c.config) std::ofstream(file) << property_list_xml(*c.config);
    EXPECT_EXIT(checkLaunchStartedAtLoad(c.flag, c.tracer), ::testing::ExitedWithCode(0), "")
        << "case " << i;
  }
}

}  // namespace
}  // namespace rurere
