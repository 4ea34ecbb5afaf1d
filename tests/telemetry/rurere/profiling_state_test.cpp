// Folding samples into de-duplicated tables, and cutting them to a window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/performance/profiling/profile_samples.h"
#include "telemetry/rurere/performance/profiling/profiler_state.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {
using rurere::profiling::Backtrace;

namespace {

// The defaults, an empty name and priority -1, mark a record that knows neither; the state then
// adds no metadata fields for its thread.
Backtrace record(std::uint64_t thread, std::uint64_t at, std::vector<std::uint64_t> addresses,
                 std::string name = {}, std::int32_t priority = -1) {
  Backtrace backtrace;
  backtrace.threadMetadata = {thread, std::move(name), priority};
  backtrace.absoluteTimestamp = at;
  backtrace.addresses = std::move(addresses);
  return backtrace;
}

// Slicing looks at timestamps, so each sample gets the same stack index 0 and thread 1, and no
// queue address.
std::vector<RurereSample> samplesAt(const std::vector<std::uint64_t>& stamps) {
  std::vector<RurereSample> samples;
  for (const auto stamp : stamps) samples.push_back({stamp, 0, 1, std::nullopt});
  return samples;
}

using CapturedLog = rurere::testing::CollectedLog;

// Debug logging into a capture for one test.
class LogCapture {
 public:
  // The previous debug flag and level are read in the initializer list, before configure() in the
  // body overwrites them; read any later, the destructor would put back the capture's own
  // settings.
  LogCapture() : wasDebug_(RurereLog::isDebug()), level_(RurereLog::diagnosticLevel()) {
    RurereLog::configure(true, RurereEventLevel::debug);
    RurereLog::setLogOutput(log);
  }
  // The settings are process-wide, so they must be undone even when an assertion leaves the test
  // early. The output goes back to null, not to an earlier capture, so two captures must not
  // overlap; tests that need two give each its own block.
  ~LogCapture() {
    RurereLog::setLogOutput(nullptr);
    RurereLog::configure(wasDebug_, level_);
  }
  const std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();

 private:
  bool wasDebug_;
  RurereEventLevel level_;
};

}  // namespace

// Frames and stacks are numbered in order of first appearance. 0x1000, 0x2000 and 0x3000 become
// frames 0, 1 and 2, so the third record's stack is [2, 1], sharing frame 1 with the first. The
// second record repeats the first one's addresses and reuses stack 0. The empty record still gets
// a stack entry, [], at index 2, and a sample pointing to it.
TEST(RurereProfilerStateTest, FoldsRecordsIntoSharedFramesAndStacks) {
  const auto state = RurereProfilerState::make();
  state->appendBacktrace(record(7, 100, {0x1000, 0x2000}, "worker", 0));
  state->appendBacktrace(record(7, 200, {0x1000, 0x2000}));
  state->appendBacktrace(record(8, 300, {0x3000, 0x2000}));
  state->appendBacktrace(record(9, 400, {}));

  const RurereProfilingData data = state->copyProfilingData();
  EXPECT_EQ(data.frames, nlohmann::json::parse(R"([
      {"instruction_addr": "0x0000000000001000"},
      {"instruction_addr": "0x0000000000002000"},
      {"instruction_addr": "0x0000000000003000"}])"));
  EXPECT_EQ(data.stacks, nlohmann::json::parse("[[0, 1], [2, 1], []]"));
  // Each sample reads as timestamp, stack index, thread id and optional queue address.
  const std::vector<RurereSample> expected = {{100, 0, 7, std::nullopt},
                                              {200, 0, 7, std::nullopt},
                                              {300, 1, 8, std::nullopt},
                                              {400, 2, 9, std::nullopt}};
  EXPECT_EQ(data.samples, expected);
  // The second record of thread 7 came with the default name and priority, and must not wipe what
  // the first one set.
  EXPECT_EQ(data.threadMetadata["7"],
            nlohmann::json::parse(R"({"name": "worker", "priority": 0})"));
  EXPECT_EQ(data.threadMetadata["9"], nlohmann::json::object()) << "an idle thread carries nothing";

  // The copy is a snapshot: later records do not change it.
  state->appendBacktrace(record(7, 500, {0x4000}));
  EXPECT_EQ(data.samples.size(), 4u);
  EXPECT_EQ(state->copyProfilingData().samples.size(), 5u);
}

TEST(RurereProfilerStateTest, TheFirstNameAndPriorityStay) {
  const auto state = RurereProfilerState::make();
  // An empty name and -1 count as unknown, not as a first value, so the next record can still fill
  // both in; the one after it can't replace them.
  state->appendBacktrace(record(7, 1, {}, "", -1));
  EXPECT_EQ(state->copyProfilingData().threadMetadata["7"], nlohmann::json::object());
  state->appendBacktrace(record(7, 2, {}, "later", 5));
  state->appendBacktrace(record(7, 3, {}, "renamed", 9));
  EXPECT_EQ(state->copyProfilingData().threadMetadata["7"],
            nlohmann::json::parse(R"({"name": "later", "priority": 5})"));

  // Bytes that are not UTF-8 cannot break a later dump.
  state->appendBacktrace(record(8, 4, {}, std::string("bad\xff"), 0));
  // nlohmann's dump() throws by default on a string that isn't valid UTF-8, and the byte 0xff
  // never is, so the name has to be made valid before it is dumped.
  EXPECT_NO_THROW(state->copyProfilingData().threadMetadata.dump());
}

TEST(RurereProfilerStateTest, TheMainThreadWithoutANameIsCalledMain) {
  const auto state = RurereProfilerState::make();
  // make() was called on the main thread (the test's), so the id is known.
  ASSERT_TRUE(platform::dispatch::mainqueue::isMainThread());
  // On Linux the main thread's id equals the process id.
  const auto mainThread = static_cast<std::uint64_t>(::getpid());
  EXPECT_EQ(state->mainThreadID(), mainThread);
  state->appendBacktrace(record(mainThread, 1, {0x10}));
  EXPECT_EQ(state->copyProfilingData().threadMetadata[std::to_string(mainThread)]["name"], "main");
}

TEST(RurereProfilerStateTest, TheMainThreadKeepsANameTheAppSetButNotTheExecutables) {
  // What the kernel names the main thread at exec: the executable's name,
  // cut to 15 bytes. The thread's name in /proc is that until the app names
  // it.
  const auto executable =
      std::filesystem::canonical("/proc/self/exe").filename().string().substr(0, 15);
  // The last row shows that the whole name is compared: one that merely begins with the
  // executable's name is kept.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {executable, "main"},
      {"", "main"},
      {"ui-thread", "ui-thread"},
      {executable + "x", (executable + "x")},
  };
  const auto mainThread = static_cast<std::uint64_t>(::getpid());
  for (const auto& c : cases) {
    // A fresh state for each case, because the first name recorded for a thread stays.
    const auto state = RurereProfilerState::make();
    ASSERT_EQ(state->mainThreadID(), mainThread);
    state->appendBacktrace(record(mainThread, 1, {0x10}, c.name, 0));
    EXPECT_EQ(state->copyProfilingData().threadMetadata[std::to_string(mainThread)]["name"],
              c.expected)
        << "named \"" << c.name << "\"";
    // Another thread of the executable's name keeps it.
    state->appendBacktrace(record(mainThread + 1, 2, {0x10}, executable, 0));
    EXPECT_EQ(state->copyProfilingData().threadMetadata[std::to_string(mainThread + 1)]["name"],
              executable);
  }
}

TEST(RurereProfileSamplesTest, SlicesToTheWindow) {
  const auto samples = samplesAt({100, 200, 300, 400});
  struct Case {
    const char* what;
    std::uint64_t start, end;
    // No value means one end of the window found no sample; an empty vector means both ends found
    // one but none lies between. For 201 to 299, the first sample from the start on is 300 and the
    // last up to the end is 200, so the slice is empty.
    std::optional<std::vector<std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"both ends included", 200, 300, std::vector<std::uint64_t>{200, 300}},
      {"everything", 0, 1000, std::vector<std::uint64_t>{100, 200, 300, 400}},
      {"between two samples", 201, 299, std::vector<std::uint64_t>{}},
      {"after the last sample", 401, 500, std::nullopt},
      {"before the first sample", 0, 99, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sliced = slice_samples_to_window(samples, c.start, c.end);
    ASSERT_EQ(sliced.has_value(), c.expected.has_value()) << c.what;
    if (!sliced) continue;
    std::vector<std::uint64_t> stamps;
    for (const auto& sample : *sliced) stamps.push_back(sample.absoluteTimestamp);
    EXPECT_EQ(stamps, *c.expected) << c.what;
  }
  EXPECT_FALSE(slice_samples_to_window({}, 0, 1000).has_value());
}

TEST(RurereProfileSamplesTest, LogsWhichEndOfTheWindowFoundNothing) {
  const auto samples = samplesAt({100, 200});
  {
    const LogCapture capture;
    // The logged offsets are signed although the stamps are not: 100 - 300 = -200 and 200 - 300 =
    // -100.
    EXPECT_FALSE(slice_samples_to_window(samples, 300, 400));
    EXPECT_TRUE(capture.log->contains(
        "[slice start] Could not find any sample taken during the transaction (first sample taken "
        "at: 100; last: 200; transaction start: 300; end: 400; first sample relative to "
        "transaction start: -200; last: -100)."));
  }
  {
    const LogCapture capture;
    // The start is met at once, by the sample at 100 (index 0), but no sample is at or before 50,
    // so the failure is reported for the end.
    EXPECT_FALSE(slice_samples_to_window(samples, 0, 50));
    EXPECT_TRUE(capture.log->contains("[slice end] Could not find any other sample"));
    EXPECT_TRUE(capture.log->contains("Found first slice sample at index 0"));
  }
}

TEST(RurereProfileSamplesTest, SerialisesSamplesRelativeToTheStart) {
  // With the start at 1000, the sample at 900 is dropped and logged, the one at exactly 1000 stays
  // with 0 elapsed, and 1500 gives 500. The output keeps the input's order and isn't sorted by
  // time.
  std::vector<RurereSample> samples = {
      {1500, 2, 7, std::nullopt}, {900, 0, 8, std::nullopt}, {1000, 1, 9, std::string("0x1")}};
  const LogCapture capture;
  EXPECT_EQ(serialized_profile_samples(samples, 1000), nlohmann::json::parse(R"([
      {"elapsed_since_start_ns": "500", "thread_id": "7", "stack_id": 2},
      {"elapsed_since_start_ns": "0", "thread_id": "9", "stack_id": 1, "queue_address": "0x1"}])"));
  EXPECT_TRUE(capture.log->contains("Filtered sample not chronological with transaction."));
}

TEST(RurereProfileSamplesTest, NamesTruncationReasons) {
  EXPECT_EQ(truncation_reason_name(0), "normal");
  EXPECT_EQ(truncation_reason_name(1), "timeout");
  EXPECT_EQ(truncation_reason_name(2), "backgrounded");
  // A value without a name of its own falls back to "normal".
  EXPECT_EQ(truncation_reason_name(7), "normal");
}

}  // namespace rurere
