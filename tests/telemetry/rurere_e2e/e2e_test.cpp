// The SDK end to end: a program that only uses the SDK's public entry
// (probe.cpp) sends to a loopback stand-in of the ingestion service that
// parses every envelope (tests/support/peers/envelope_ingest_stub.py), and
// the tests read what arrived.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/python_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pexamo::test::TempDir;

constexpr const char* kPublicKey = "e2e0public0key";

class IngestStandIn final {
 public:
  IngestStandIn()
      : server_(pexamo::test::PythonServerOptions{
            .script = "peers/envelope_ingest_stub.py",
            .arguments = {"--dir", dir_.path().string()},
            .name = "ingest-stand-in"}) {}

  std::string dsn() const {
    return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(server_.port()) +
           "/17";
  }
  // Every envelope received so far, in arrival order.
  std::vector<json> envelopes() const {
    std::vector<json> all;
    for (int n = 1;; ++n) {
      const auto path = dir_.path() / "received" / (std::to_string(n) + ".json");
      if (!fs::exists(path)) break;
      all.push_back(json::parse(pexamo::test::readFile(path)));
    }
    return all;
  }

 private:
  TempDir dir_{"ingest-stand-in"};
  pexamo::test::PythonServer server_;
};

// Runs the probe with private caches and data; fails the test when it does
// not end well. What the probe printed lands in *output when given.
void runProbe(const std::string& mode, const IngestStandIn& standIn, const TempDir& home,
              std::string* output = nullptr) {
  pexamo::test::CommandOptions options;
  options.environment["XDG_CACHE_HOME"] = (home.path() / "cache").string();
  options.environment["XDG_DATA_HOME"] = (home.path() / "data").string();
  options.timeout = std::chrono::seconds(90);
  const auto result = pexamo::test::runCommand(
      {PEXAMO_E2E_PROBE, mode, standIn.dsn(), (home.path() / "cache" / "sdk").string()}, {},
      options);
  ASSERT_TRUE(result.status().succeeded())
      << mode << ": " << result.status().describe() << "\n" << result.stderrText;
  if (output != nullptr) *output = result.stdoutText;
}

struct Item {
  json envelopeHeader;
  json header;
  json payload;
};

std::vector<Item> itemsOfType(const std::vector<json>& envelopes, const std::string& type) {
  std::vector<Item> items;
  for (const auto& envelope : envelopes) {
    if (!envelope.contains("items")) continue;
    for (const auto& item : envelope["items"]) {
      if (item["header"].value("type", "") == type)
        items.push_back({envelope["header"], item["header"], item["payload"]});
    }
  }
  return items;
}

std::uint64_t hex(const std::string& text) {
  std::uint64_t value = 0;
  if (text.size() > 2) std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  return value;
}

// The function addr2line names for the frame, from the image file the frame
// names, its load address and the address the image was linked at (the
// event's debug image for it says; position-independent images are linked
// at 0).
std::string functionOf(const json& event, const json& frame) {
  const auto address = hex(frame.value("instruction_addr", ""));
  const auto image = hex(frame.value("image_addr", ""));
  const std::string file = frame.value("package", "");
  if (address == 0 || file.empty() || address <= image) return "";
  std::uint64_t linkedAt = 0;
  for (const auto& debugImage : event.value("debug_meta", json::object()).value("images", json::array())) {
    if (hex(debugImage.value("image_addr", "")) == image) {
      linkedAt = hex(debugImage.value("image_vmaddr", ""));
    }
  }
  char offset[32];
  const auto end =
      std::to_chars(offset, offset + sizeof offset, address - image + linkedAt - 1, 16).ptr;
  const auto result = pexamo::test::runCommand(
      {"addr2line", "-f", "-C", "-e", file, "0x" + std::string(offset, end)});
  return result.stdoutText.substr(0, result.stdoutText.find('\n'));
}

TEST(RurereEndToEnd, EveryEventCarriesTheProcessFactsAndTheTraceItBelongsTo) {
  const IngestStandIn standIn;
  const TempDir home("rurere-e2e");
  runProbe("events", standIn, home);
  std::vector<json> envelopes;
  ASSERT_TRUE(pexamo::test::waitUntil(
      [&] {
        envelopes = standIn.envelopes();
        return itemsOfType(envelopes, "event").size() >= 3 &&
               !itemsOfType(envelopes, "transaction").empty();
      },
      std::chrono::seconds(30)))
      << "events: " << itemsOfType(envelopes, "event").size();
  for (const auto& envelope : envelopes) {
    EXPECT_FALSE(envelope.contains("error")) << envelope;
  }

  const bool hasDmi = fs::exists("/sys/class/dmi/id/product_name");
  for (const auto& item : itemsOfType(envelopes, "event")) {
    SCOPED_TRACE(item.payload.dump().substr(0, 400));
    const json& contexts = item.payload.at("contexts");
    const json& os = contexts.at("os");
    for (const char* key : {"name", "version", "kernel_version"}) {
      EXPECT_TRUE(os.contains(key)) << key;
    }
    const json& device = contexts.at("device");
    EXPECT_TRUE(device.contains("arch"));
    EXPECT_GT(device.value("memory_size", std::uint64_t{0}), 0u);
    if (hasDmi) {
      EXPECT_TRUE(device.contains("model"));
    }
    const json& app = contexts.at("app");
    EXPECT_EQ(app.value("app_name", ""), "probe");
    EXPECT_EQ(app.value("app_version", ""), "3.1.4");
    EXPECT_TRUE(app.contains("app_start_time"));
    const json& culture = contexts.at("culture");
    EXPECT_FALSE(culture.value("display_name", "").empty());
    EXPECT_FALSE(culture.value("calendar", "").empty());
    EXPECT_EQ(item.payload.value("dist", ""), "4711");

    // The calling thread's stack ends in the probe's function, not the SDK.
    bool sawCurrent = false;
    for (const auto& thread : item.payload.at("threads").at("values")) {
      if (!thread.value("current", false)) continue;
      sawCurrent = true;
      const auto& frames = thread.at("stacktrace").at("frames");
      ASSERT_FALSE(frames.empty());
      const std::string top = functionOf(item.payload, frames.back());
      EXPECT_EQ(top.rfind("rurere::", 0), std::string::npos) << top;
      EXPECT_NE(top.find("probeCapture"), std::string::npos) << top;
    }
    EXPECT_TRUE(sawCurrent);
  }

  // The transaction and the event captured while it was bound carry the
  // tracer's trace context in their envelope headers.
  const auto transactions = itemsOfType(envelopes, "transaction");
  ASSERT_EQ(transactions.size(), 1u);
  const json& trace = transactions[0].envelopeHeader.at("trace");
  EXPECT_EQ(trace.value("transaction", ""), "probe-transaction");
  EXPECT_EQ(trace.value("sampled", ""), "true");
  EXPECT_EQ(trace.value("sample_rate", ""), "1");
  EXPECT_EQ(trace.value("public_key", ""), kPublicKey);
  bool boundEvent = false;
  for (const auto& item : itemsOfType(envelopes, "event")) {
    const auto message = item.payload.value("message", json::object());
    if (message.value("formatted", message.value("message", "")) != "inside the transaction")
      continue;
    boundEvent = true;
    const json& eventTrace = item.envelopeHeader.at("trace");
    EXPECT_EQ(eventTrace.value("trace_id", ""), trace.value("trace_id", "x"));
    EXPECT_EQ(eventTrace.value("transaction", ""), "probe-transaction");
    EXPECT_EQ(eventTrace.value("sampled", ""), "true");
    EXPECT_EQ(eventTrace.value("sample_rate", ""), "1");
  }
  EXPECT_TRUE(boundEvent);
}

// The first run asks for launch profiling; the second is profiled from the
// moment the SDK loads, and its start sends the launch transaction.
TEST(RurereEndToEnd, SecondRunOfAProgramThatOnlyStartsTheSdkSendsALaunchTransaction) {
  const IngestStandIn standIn;
  const TempDir home("rurere-e2e-launch");
  runProbe("launch", standIn, home);
  EXPECT_TRUE(itemsOfType(standIn.envelopes(), "transaction").empty());
  runProbe("launch", standIn, home);
  std::vector<Item> transactions;
  ASSERT_TRUE(pexamo::test::waitUntil(
      [&] {
        transactions = itemsOfType(standIn.envelopes(), "transaction");
        return !transactions.empty();
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions[0].payload.value("transaction", ""), "launch");
}

// A program that never names its main thread: the profile sent with its
// transaction calls that thread "main", not by the executable's name.
TEST(RurereEndToEnd, TheMainThreadIsCalledMainInAProfile) {
  const IngestStandIn standIn;
  const TempDir home("rurere-e2e-profile");
  std::string output;
  runProbe("profile", standIn, home, &output);
  const std::string pid = output.substr(0, output.find('\n'));
  ASSERT_FALSE(pid.empty());
  std::vector<Item> profiles;
  ASSERT_TRUE(pexamo::test::waitUntil(
      [&] {
        profiles = itemsOfType(standIn.envelopes(), "profile");
        return !profiles.empty();
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(profiles.size(), 1u);
  const json& profile = profiles[0].payload;
  EXPECT_EQ(profile.at("transaction").value("active_thread_id", std::uint64_t{0}),
            std::stoull(pid));
  const json& metadata = profile.at("profile").at("thread_metadata");
  ASSERT_TRUE(metadata.contains(pid)) << metadata;
  EXPECT_EQ(metadata.at(pid).value("name", ""), "main") << metadata;
  // The main thread was sampled, and no other thread took its name.
  bool sampledMain = false;
  for (const auto& sample : profile.at("profile").at("samples")) {
    if (sample.value("thread_id", "") == pid) sampledMain = true;
  }
  EXPECT_TRUE(sampledMain);
  for (const auto& [tid, thread] : metadata.items()) {
    if (tid != pid) {
      EXPECT_NE(thread.value("name", ""), "main") << tid;
    }
  }
}

}  // namespace
