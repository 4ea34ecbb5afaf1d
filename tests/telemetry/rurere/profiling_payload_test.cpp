// The profile payload: samples cut to a window, de-duplicated tables sent
// whole, and dropped profiles counted when the window holds too few samples.
#include <gtest/gtest.h>

#include <vector>

#include "telemetry/rurere/performance/profiling/profile_payload.h"

namespace rurere {
namespace {

profiling::Backtrace backtrace(std::uint64_t thread, std::uint64_t timestamp,
                               std::vector<std::uint64_t> addresses, std::string name = {}) {
  profiling::Backtrace bt;
  bt.threadMetadata.threadID = thread;
  bt.threadMetadata.name = std::move(name);
  bt.absoluteTimestamp = timestamp;
  bt.addresses = std::move(addresses);
  return bt;
}

TEST(ProfilingPayload, KnownCallChainSlicedToWindow) {
  const auto state = RurereProfilerState::make();
  // main -> work -> leaf, then an idle thread, then the same chain again.
  const std::vector<std::uint64_t> chain = {0x1003, 0x1002, 0x1001};
  state->appendBacktrace(backtrace(7, 900, chain, "worker"));  // before the window
  state->appendBacktrace(backtrace(7, 1000, chain));
  state->appendBacktrace(backtrace(8, 1500, {}));
  state->appendBacktrace(backtrace(7, 2000, chain));
  state->appendBacktrace(backtrace(7, 3100, {0x1004}));  // after the window

  int lost = 0;
  RurereProfilePayloadContext context{"staging", "app@1.0", [&] { ++lost; }};
  const nlohmann::json metrics = {{"cpu_usage", {{"unit", "percent"}}}};
  const auto payload =
      serialized_profile_payload(state->copyProfilingData(), 1000, 3000, "timeout", metrics,
                                 nlohmann::json::array({{{"type", "elf"}}}), context);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(lost, 0);
  const auto& profile = (*payload)["profile"];
  const nlohmann::json expectedSamples = {
      {{"elapsed_since_start_ns", "0"}, {"thread_id", "7"}, {"stack_id", 0}},
      {{"elapsed_since_start_ns", "500"}, {"thread_id", "8"}, {"stack_id", 1}},
      {{"elapsed_since_start_ns", "1000"}, {"thread_id", "7"}, {"stack_id", 0}},
  };
  EXPECT_EQ(profile["samples"], expectedSamples);
  // The tables are sent whole, including the frame only seen outside the window.
  EXPECT_EQ(profile["stacks"], nlohmann::json::parse("[[0,1,2],[],[3]]"));
  EXPECT_EQ(profile["frames"][0]["instruction_addr"], "0x0000000000001003");
  EXPECT_EQ(profile["frames"].size(), 4u);
  EXPECT_EQ(profile["thread_metadata"]["7"]["name"], "worker");
  EXPECT_EQ((*payload)["version"], "1");
  EXPECT_EQ((*payload)["truncation_reason"], "timeout");
  EXPECT_EQ((*payload)["environment"], "staging");
  EXPECT_EQ((*payload)["release"], "app@1.0");
  EXPECT_EQ((*payload)["measurements"], metrics);
  EXPECT_EQ((*payload)["debug_meta"]["images"].size(), 1u);
  EXPECT_EQ((*payload)["profile_id"].get<std::string>().size(), 32u);
  EXPECT_EQ((*payload)["device"]["manufacturer"], "Apple");
  EXPECT_FALSE((*payload)["os"]["name"].get<std::string>().empty());
}

TEST(ProfilingPayload, TooFewSamplesDropTheProfileAndCountIt) {
  const auto state = RurereProfilerState::make();
  int lost = 0;
  RurereProfilePayloadContext context{std::nullopt, std::nullopt, [&] { ++lost; }};
  state->appendBacktrace(backtrace(1, 100, {0x1}));
  EXPECT_EQ(
      serialized_profile_payload(state->copyProfilingData(), 0, 1000, "normal", {}, {}, context),
      std::nullopt);
  EXPECT_EQ(lost, 1);
  state->appendBacktrace(backtrace(1, 200, {0x1}));
  state->appendBacktrace(backtrace(1, 300, {0x1}));
  // Only one sample in the window.
  EXPECT_EQ(
      serialized_profile_payload(state->copyProfilingData(), 250, 1000, "normal", {}, {}, context),
      std::nullopt);
  EXPECT_EQ(lost, 2);
  // Exactly two are enough; no images and no readings leave their keys out.
  const auto payload =
      serialized_profile_payload(state->copyProfilingData(), 200, 300, "normal", {}, {}, context);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(lost, 2);
  EXPECT_FALSE(payload->contains("debug_meta"));
  EXPECT_FALSE(payload->contains("measurements"));
  EXPECT_FALSE(payload->contains("environment"));
}

}  // namespace
}  // namespace rurere
