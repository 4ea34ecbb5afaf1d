// OS diagnostics to events: decoding call-stack trees, flattening them, the
// walk that turns a call stack into root-to-leaf events, and the per-thread
// form.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/diagnostics/metric_kit_integration.h"
#include "telemetry/rurere/diagnostics/mx_call_stack_tree.h"
#include "telemetry/rurere/integrations/event_capture.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

// One identifier is in lower case and the other in upper case, so the debug image test can tell
// that both come out in upper case.
constexpr const char* kUUID1 = "9e8d8b9c-1111-4a2b-8c3d-0123456789ab";
constexpr const char* kUUID2 = "0A0B0C0D-2222-4A2B-8C3D-0123456789AB";

// Stands in for the event sink handed to the integration and keeps events in order of arrival,
// which the tests rely on when they match events to table rows by index.
class CollectedEvents final : public RurereEventCapture {
 public:
  void captureEvent(const std::shared_ptr<RurereEvent>& event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so a test can keep its snapshot while later reports
  // append more events.
  std::vector<std::shared_ptr<RurereEvent>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RurereEvent>> events_;
};

// Builds a frame whose offset is fixed at 0x100, so the expected image address is the frame
// address minus 0x100: 0x1000 gives 0xf00. For a leaf, subFrames stays unset instead of holding an
// empty list.
RurereMXFrame frame(std::uint64_t address, std::vector<RurereMXFrame> subFrames = {},
                    const char* uuid = kUUID1, const char* binary = "App") {
  RurereMXFrame f;
  f.binaryUUID = uuid;
  f.offsetIntoBinaryTextSegment = 0x100;
  f.binaryName = binary;
  f.address = address;
  if (!subFrames.empty()) f.subFrames = std::move(subFrames);
  return f;
}

// The instruction addresses of a stack trace, as their last hex digits.
std::string path(const std::shared_ptr<RurereStacktrace>& trace) {
  std::string out;
  for (const auto& f : trace->frames) {
    if (!out.empty()) out += ",";
    const auto text = f->instructionAddress.value_or("?");
    // The search starts at index 2 to step over the 0x prefix, then skips the zero padding:
    // 0x0000000000001000 becomes 1000.
    out += text.substr(text.find_first_not_of('0', 2));
  }
  return out;
}

// Member order matters here: events must be declared before integration, because the initializer
// of integration passes it on. The logger capture in env comes first, so it is in place before
// either is built and outlives both.
class MetricKit : public ::testing::Test {
 protected:
  void SetUp() override {
    RurereOptions options;
    // Installation is refused with default options, so the switch has to be set before
    // installWithOptions. The include of App is what makes App frames count as in-app, while libc
    // frames do not.
    options.setEnableMetricKit(true);
    options.addInAppInclude("App");
    ASSERT_TRUE(integration->installWithOptions(options));
  }
  testing::ClockAndLog env;
  std::shared_ptr<CollectedEvents> events = std::make_shared<CollectedEvents>();
  std::shared_ptr<RurereMetricKitIntegration> integration =
      std::make_shared<RurereMetricKitIntegration>(events);
  const RurereDate begin = RurereDate(std::chrono::seconds(1700000000));
  const RurereDate end = begin + std::chrono::seconds(60);
};

// Leaf siblings don't split a path: under 1000, the leaves a00, b00 and c00 end up in one event in
// that order. A sibling with children does: with leaf a00 and branch b00 to b10, the first event
// is 1000,a00,b00,b10 and a second, shorter one is 1000,a00. Each root starts a path of its own,
// so nothing of 1000 appears in 2000,2100.
TEST_F(MetricKit, EachCallStackBecomesOneEventPerPathTheWalkReaches) {
  struct Case {
    const char* name;
    std::vector<RurereMXFrame> roots;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"a straight chain", {frame(0x1000, {frame(0x2000, {frame(0x3000)})})}, {"1000,2000,3000"}},
      {"leaf siblings",
       {frame(0x1000, {frame(0xa00), frame(0xb00), frame(0xc00)})},
       {"1000,a00,b00,c00"}},
      {"a leaf and a branch",
       {frame(0x1000, {frame(0xa00), frame(0xb00, {frame(0xb10)})})},
       {"1000,a00,b00,b10", "1000,a00"}},
      {"two roots", {frame(0x1000), frame(0x2000, {frame(0x2100)})}, {"1000", "2000,2100"}},
      {"a single root", {frame(0x1000)}, {"1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one collector, so events from earlier cases are still in it. The count taken
    // here is the offset at which this case's events begin.
    const auto before = events->events().size();
    integration->didReceiveHangDiagnostic(
        {2.5, "s"}, RurereMXCallStackTree({RurereMXCallStack(true, c.roots)}, false), begin, end);
    const auto all = events->events();
    // A fatal check, because the loop below indexes by the expected number of paths.
    ASSERT_EQ(all.size(), before + c.paths.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const auto& event = all[before + i];
      ASSERT_TRUE(event->threads && event->threads->size() == 1u);
      const auto& thread = event->threads->front();
      EXPECT_EQ(thread->threadId, 0);
      // The call stack is marked as attributed, yet crashed is false, since a hang counts as
      // handled.
      EXPECT_EQ(thread->crashed, false);
      EXPECT_EQ(path(thread->stacktrace), c.paths[i]);
      const auto& exception = event->exceptions->front();
      // Compares pointers: the exception and the thread share one stack trace object, not two
      // equal ones.
      EXPECT_EQ(exception->stacktrace, thread->stacktrace);
      EXPECT_EQ(exception->threadId, 0);
    }
  }
}

// The tree has a single frame, so each report gives exactly one event and the order of the four
// calls has to match the order of the table.
TEST_F(MetricKit, DiagnosticKindsSetTheirExceptionAndLevel) {
  // The attribution is left unset to show that, for a tree that isn't per thread, crashed doesn't
  // depend on it.
  const RurereMXCallStackTree tree({RurereMXCallStack(std::nullopt, {frame(0x1000)})}, false);
  integration->didReceiveHangDiagnostic({2.5, "s"}, tree, begin, end);
  integration->didReceiveCpuExceptionDiagnostic({10, "s"}, {20, "s"}, tree, begin, end);
  integration->didReceiveDiskWriteExceptionDiagnostic({1.5, "GB"}, tree, begin, end);
  integration->didReceiveCrashDiagnostic("1", "2", "11", tree, begin, end);
  struct Expected {
    const char* type;
    const char* mechanism;
    const char* value;
    bool handled;
    RurereEventLevel level;
  };
  // Whole numbers print without a decimal part, as in 10 s, while 2.5 keeps its own. Only the
  // crash row is unhandled, and it alone has level error.
  const std::vector<Expected> expected = {
      {"MXHangDiagnostic", "mx_hang_diagnostic", "MXHangDiagnostic hangDuration:2.5 s", true,
       RurereEventLevel::warning},
      {"MXCPUException", "mx_cpu_exception",
       "MXCPUException totalCPUTime:10 s totalSampledTime:20 s", true, RurereEventLevel::warning},
      {"MXDiskWriteException", "mx_disk_write_exception",
       "MXDiskWriteException totalWritesCaused:1.5 GB", true, RurereEventLevel::warning},
      {"MXCrashDiagnostic", "MXCrashDiagnostic", "MachException Type:1 Code:2 Signal:11", false,
       RurereEventLevel::error},
  };
  const auto all = events->events();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].type);
    const auto& event = all[i];
    EXPECT_EQ(event->level, expected[i].level);
    // Events are dated at the start of the reporting period, not its end.
    EXPECT_EQ(event->timestamp, begin);
    ASSERT_EQ(event->exceptions->size(), 1u);
    const auto& exception = event->exceptions->front();
    EXPECT_EQ(exception->type, expected[i].type);
    EXPECT_EQ(exception->value, expected[i].value);
    EXPECT_EQ(exception->mechanism->type, expected[i].mechanism);
    EXPECT_EQ(exception->mechanism->handled, expected[i].handled);
    EXPECT_EQ(exception->mechanism->synthetic, 1);
    // crashed is the inverse of handled: true for the crash report, false for the other three.
    EXPECT_EQ(event->threads->front()->crashed, !expected[i].handled);
  }
}

// Flattening visits a parent before its children and finishes one branch before the next: 1000,
// 1100, 1110, 1200. The stack trace holds that list reversed. The second stack has two roots, 2000
// and 3000, which are flattened into one list and reversed in the same way. Unlike the path walk,
// this gives one event however many branches there are.
TEST_F(MetricKit, PerThreadTreesBecomeOneEventWithReversedFlattenedStacks) {
  const RurereMXCallStackTree tree(
      {RurereMXCallStack(true, {frame(0x1000, {frame(0x1100, {frame(0x1110)}), frame(0x1200)})}),
       RurereMXCallStack(false, {frame(0x2000, {}, kUUID2, "libc"), frame(0x3000)})},
      true);
  integration->didReceiveDiskWriteExceptionDiagnostic({1, "GB"}, tree, begin, end);
  const auto all = events->events();
  ASSERT_EQ(all.size(), 1u);
  const auto& event = all[0];
  ASSERT_EQ(event->threads->size(), 2u);
  EXPECT_EQ((*event->threads)[0]->threadId, 0);
  EXPECT_EQ((*event->threads)[1]->threadId, 1);
  EXPECT_EQ(path((*event->threads)[0]->stacktrace), "1200,1110,1100,1000");
  EXPECT_EQ(path((*event->threads)[1]->stacktrace), "3000,2000");
  // The attributed thread gets a definite false, because a disk write report is handled. The other
  // thread has no value at all, so unset and false must stay distinct.
  EXPECT_EQ((*event->threads)[0]->crashed, false);
  EXPECT_FALSE((*event->threads)[1]->crashed.has_value());
  // The exception borrows the stack trace and the id of the attributed thread, here the first one.
  EXPECT_EQ(event->exceptions->front()->stacktrace, (*event->threads)[0]->stacktrace);
  EXPECT_EQ(event->exceptions->front()->threadId, 0);
  // One image per binary, the UUIDs in upper case.
  ASSERT_EQ(event->debugMeta->size(), 2u);
  std::vector<std::string> ids;
  for (const auto& image : *event->debugMeta) ids.push_back(*image->debugID);
  // Sorted so that the check doesn't depend on the order in which images are listed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0A0B0C0D-2222-4A2B-8C3D-0123456789AB",
                                           "9E8D8B9C-1111-4A2B-8C3D-0123456789AB"}));

  // A per-thread tree without call stacks reports nothing.
  integration->didReceiveHangDiagnostic({1, "s"}, RurereMXCallStackTree({}, true), begin, end);
  // The count is still 1 from the report above, so the empty tree added no event.
  EXPECT_EQ(events->events().size(), 1u);
}

TEST_F(MetricKit, FramesCarryAddressesImagesAndInAppVerdicts) {
  // The conversion takes pointers to frames. The two frames are static so that they outlive the
  // lambda that returns their addresses.
  const auto trace = integration->convertMXFramesToRurereStacktrace([&] {
    static const auto app = frame(0x1000);
    static const auto lib = frame(0x5000, {}, kUUID2, "libc");
    return std::vector<const RurereMXFrame*>{&app, &lib};
  }());
  ASSERT_EQ(trace->frames.size(), 2u);
  EXPECT_EQ(trace->frames[0]->instructionAddress, "0x0000000000001000");
  // The image address is the frame address less its offset into the text segment, 0x1000 - 0x100,
  // padded to sixteen digits.
  EXPECT_EQ(trace->frames[0]->imageAddress, "0x0000000000000f00");
  EXPECT_EQ(trace->frames[0]->package, "App");
  EXPECT_EQ(trace->frames[0]->inApp, true);
  EXPECT_EQ(trace->frames[1]->inApp, false);
  // The registers are present but empty, which is not the same as unset.
  ASSERT_TRUE(trace->registers.has_value());
  EXPECT_TRUE(trace->registers->empty());

  const auto a = frame(0x1000);
  const auto b = frame(0x2000);
  // Taken alone, b would give 0x1f00 as image address. Both frames belong to one binary, so only
  // one image results, and it keeps the value from the first frame, 0xf00.
  const auto images = RurereMetricKitIntegration::extractDebugMetaFromMXFrames({&a, &b});
  ASSERT_EQ(images.size(), 1u) << "two frames of one binary give one image";
  EXPECT_EQ(images[0]->type, "elf");
  EXPECT_EQ(images[0]->codeFile, "App");
  EXPECT_EQ(images[0]->imageAddress, "0x0000000000000f00");
}

// The per-thread flag is the only obstacle here: the same kind of report with the flag off gives
// an event in the test of the diagnostic kinds. The report is dropped as a whole, and exactly one
// log line says so.
TEST_F(MetricKit, CpuExceptionsWithPerThreadStacksAreIgnoredWithAWarning) {
  integration->didReceiveCpuExceptionDiagnostic(
      {1, "s"}, {2, "s"}, RurereMXCallStackTree({RurereMXCallStack(true, {frame(0x1000)})}, true),
      begin, end);
  EXPECT_TRUE(events->events().empty());
  const auto lines = env.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("MXCPUExceptionDiagnostics aren't expected to have call stacks per "
                          "thread. Ignoring it."),
            std::string::npos)
      << lines[0];
}

TEST(MetricKitIntegration, InstallsOnlyWithMetricKitOn) {
  testing::ClockAndLog env;
  RurereMetricKitIntegration integration(nullptr);
  EXPECT_EQ(integration.integrationOptions(), 0x20000u);
  // Default options leave MetricKit off, so installation returns false. The null event sink is
  // enough because no report is delivered in this test.
  EXPECT_FALSE(integration.installWithOptions(RurereOptions()));
}

// Views the bytes of the text without copying them, so the text has to live until decoding
// returns. The error pointer is left at null by callers that only need the result.
std::optional<RurereMXCallStackTree> decodeMetricPayload(
    const std::string& text, std::optional<platform::Error>* error = nullptr) {
  return RurereMXCallStackTree::fromData(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error);
}

TEST(MXCallStackTree, DecodesTheServiceFormAndRejectsMissingOrMistypedKeys) {
  // The numbers are decimal in the payload: 4096 is 0x1000 and 256 is 0x100. The inner frame omits
  // binaryName and sampleCount to show that decoding works without them, and flattening the root
  // with its one child gives two frames.
  const std::string good = std::string(R"({"callStackPerThread":false,"callStacks":[)") +
                           R"({"threadAttributed":true,"callStackRootFrames":[{"binaryUUID":")" +
                           kUUID1 + R"(","offsetIntoBinaryTextSegment":256,"binaryName":"App",)" +
                           R"("address":4096,"sampleCount":3,"subFrames":[{"binaryUUID":")" +
                           kUUID1 + R"(","offsetIntoBinaryTextSegment":0,"address":8192}]}]}]})";
  const auto tree = decodeMetricPayload(good);
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->callStacks.size(), 1u);
  const auto& root = tree->callStacks[0].callStackRootFrames.at(0);
  EXPECT_EQ(root.address, 4096u);
  EXPECT_EQ(root.sampleCount, 3);
  EXPECT_FALSE(root.subFrames->at(0).binaryName.has_value()) << "binaryName is optional";
  EXPECT_EQ(tree->callStacks[0].flattenedRootFrames().size(), 2u);
  // Encoding gives the same tree back.
  const auto again = decodeMetricPayload(tree->toJSON());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->toJSON(), tree->toJSON());

  struct Bad {
    const char* name;
    std::string text;
  };
  // The object is left open on purpose: each case appends its remaining fields and the closing
  // brace, so it can drop or mistype one field while the others stay valid.
  const std::string frameStart = std::string(R"({"binaryUUID":")") + kUUID1 + "\"";
  const auto treeWith = [](const std::string& frameText) {
    return R"({"callStackPerThread":true,"callStacks":[{"callStackRootFrames":[)" + frameText +
           "]}]}";
  };
  // Values are not coerced: the text "1" is no address, -1 doesn't wrap around to a large unsigned
  // number, and 1 is not accepted as true.
  for (const auto& c : std::vector<Bad>{
           {"not JSON", "{"},
           {"no callStacks", R"({"callStackPerThread":true})"},
           {"no callStackPerThread", R"({"callStacks":[]})"},
           {"no address", treeWith(frameStart + R"(,"offsetIntoBinaryTextSegment":0})")},
           {"no offset", treeWith(frameStart + R"(,"address":1})")},
           {"address as text",
            treeWith(frameStart + R"(,"offsetIntoBinaryTextSegment":0,"address":"1"})")},
           {"negative address",
            treeWith(frameStart + R"(,"offsetIntoBinaryTextSegment":0,"address":-1})")},
           {"not a UUID",
            treeWith(R"({"binaryUUID":"x","offsetIntoBinaryTextSegment":0,"address":1})")},
           {"flag as number", R"({"callStacks":[],"callStackPerThread":1})"},
       }) {
    // Declared inside the loop so that an error left by one case can't satisfy the check of the
    // next.
    std::optional<platform::Error> error;
    EXPECT_FALSE(decodeMetricPayload(c.text, &error).has_value()) << c.name;
    EXPECT_TRUE(error.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace rurere
