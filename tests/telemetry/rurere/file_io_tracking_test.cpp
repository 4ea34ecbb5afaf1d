// File reads and writes of platform::Data, with file I/O tracking installed,
// against real files in a private directory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/data.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/file_io/file_io_tracking_integration.h"
#include "telemetry/rurere/file_io/nsdata_swizzling.h"
#include "telemetry/rurere/file_io/nsdata_tracker.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere/threads/machine_context_wrapper.h"
#include "telemetry/rurere/threads/stack_entry_mapper.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

using platform::Data;

// Most tests read or write a file through platform::Data and then look at the child spans of a
// tracer. The fixture creates that tracer, hands it to the integration through the environment's
// callbacks and installs the integration, which makes Data calls report to it until TearDown
// uninstalls it. Expected results are the call's own return value plus the number, text and data
// of the new spans. Files are prepared and checked with standard streams, which bypass Data and so
// add no spans to the counts. Two tests use the tracker directly, for the main thread's frames and
// for the description text.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a test reads it.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The returned pointer points into a per-thread dictionary that the next call on the same thread
// overwrites. Use it at once and don't hold two results together. A key that is absent gives null,
// so tests check for that before reading a value that may be missing.
const platform::Value* fileDataValue(const std::shared_ptr<RurereSpan>& span, const char* key) {
  static thread_local platform::ValueDictionary keep;
  keep = span->data();
  return keep.find(key);
}

class FileIOTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDir = dir / "rurere-sdk";
    std::filesystem::create_directories(sdkDir);
    // Tracing has to be on with a sample rate, otherwise the integration refuses to install and
    // the assertion at the end of SetUp fails.
    options.setEnableTracing(true);
    options.setTracesSampleRate(1.0);
    // The tracer gets an empty hub reference: these tests look at its children directly and send
    // nothing.
    tracer = RurereTracer::make(RurereTransactionContext("Load", "ui.load"),
                                std::weak_ptr<RurereTracerHub>());
    RurereNSDataTrackerEnvironment environment;
    // The lambda reads bound at each call, not at install time, so a test can take the span away
    // after SetUp by setting the flag to false.
    environment.scopeSpan = [this]() -> std::shared_ptr<RurereSpan> {
      return bound ? tracer : nullptr;
    };
    // Names the directory whose files are exempt from tracking. It lies inside the test's
    // temporary directory, so tracked and exempt files can sit side by side.
    environment.rurerePath = [this]() -> std::optional<std::string> { return sdkDir.string(); };
    integration = std::make_shared<RurereFileIOTrackingIntegration>(environment);
    ASSERT_TRUE(integration->installWithOptions(options));
  }
  // The callbacks capture this fixture. Uninstalling before it is destroyed keeps later Data calls
  // from reaching a dead object.
  void TearDown() override { integration->uninstall(); }

  std::vector<std::shared_ptr<RurereSpan>> spans() const { return tracer->children(); }

  // Declared first, so it is built before the other members and destroyed after them; they can log
  // and read the clock throughout their lifetime.
  testing::ClockAndLog env;
  pexamo::test::TempDir dir{"rurere-fileio"};
  std::filesystem::path sdkDir;
  RurereOptions options;
  std::shared_ptr<RurereTracer> tracer;
  bool bound = true;
  std::shared_ptr<RurereFileIOTrackingIntegration> integration;
};

TEST_F(FileIOTracking, WritesBecomeSpansWithNameSizeAndPath) {
  struct Case {
    const char* name;
    std::function<bool(Data&, const std::string&)> write;
  };
  // The three ways to write must give the same span. They share one path, so each later case also
  // overwrites an existing file.
  const std::vector<Case> cases = {
      {"atomically", [](Data& d, const std::string& p) { return d.writeToFile(p, true); }},
      {"not atomically", [](Data& d, const std::string& p) { return d.writeToFile(p, false); }},
      {"options",
       [](Data& d, const std::string& p) {
         std::error_code error;
         return d.writeToFile(p, Data::kWritingAtomic, &error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracer is shared by all cases and its children add up, so each case compares with the
    // count before its own write.
    const auto before = spans().size();
    const auto path = (dir / "report.json").string();
    Data data(std::string(2048, 'x'));
    ASSERT_TRUE(c.write(data, path));
    // Reading back shows that the tracked write still stores the whole content. This read goes
    // through a standard stream; one through Data would add a second span and break the count
    // below.
    EXPECT_EQ(readText(path), std::string(2048, 'x'));

    const auto all = spans();
    ASSERT_EQ(all.size(), before + 1);
    const auto span = all.back();
    EXPECT_EQ(span->operation(), "file.write");
    // The text rounds to units of 1024 bytes, so 2048 becomes "2 KB", while file.size below keeps
    // the exact byte count.
    EXPECT_EQ(span->spanDescription(), "report.json (2 KB)");
    EXPECT_EQ(span->origin(), "auto.file.ns_data");
    EXPECT_TRUE(span->isFinished());
    ASSERT_NE(fileDataValue(span, "file.path"), nullptr);
    EXPECT_EQ(*fileDataValue(span, "file.path")->string(), path);
    EXPECT_EQ(fileDataValue(span, "file.size")->uintValue(), 2048u);
  }
}

TEST_F(FileIOTracking, EachReadMethodMakesOneSpanForTheOutermostCall) {
  const auto path = dir / "settings.txt";
  writeText(path, "hello world");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Data>()> read;
  };
  // The variants can call one another internally. Without the nesting counter, one read by the
  // caller could produce two spans for the same file.
  const std::vector<Case> cases = {
      // Reads through the options variant: a nested read on the same thread.
      {"file", [&] { return Data::dataWithContentsOfFile(path.string()); }},
      {"file with options",
       [&] { return Data::dataWithContentsOfFile(path.string(), 0, nullptr); }},
      {"file URL",
       [&] { return Data::dataWithContentsOfURL("file://" + path.string(), 0, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = spans().size();
    const auto data = c.read();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bytes().begin(), data->bytes().end()), "hello world");
    const auto all = spans();
    ASSERT_EQ(all.size(), before + 1);
    const auto span = all.back();
    EXPECT_EQ(span->operation(), "file.read");
    // A read's description has no size, unlike a write's. The 11 bytes of "hello world" appear
    // only in file.size, which is known once the read has finished.
    EXPECT_EQ(span->spanDescription(), "settings.txt");
    EXPECT_TRUE(span->isFinished());
    EXPECT_EQ(*fileDataValue(span, "file.path")->string(), path.string());
    EXPECT_EQ(fileDataValue(span, "file.size")->uintValue(), 11u);
  }
  // The nesting counter came back down: a later read is tracked again.
  EXPECT_NE(Data::dataWithContentsOfFile(path.string()), nullptr);
  // One span for each of the three cases plus one for the read just above: four in all. A counter
  // left raised would hide the last one.
  EXPECT_EQ(spans().size(), cases.size() + 1);
}

// Tracking must not change the outcome: the caller still gets null and the error code. The span is
// closed as well, so a failed read does not leave an unfinished child on the tracer.
TEST_F(FileIOTracking, AFailedReadStillFinishesItsSpanWithSizeZero) {
  std::error_code error;
  EXPECT_EQ(Data::dataWithContentsOfFile((dir / "missing.bin").string(), 0, &error), nullptr);
  EXPECT_TRUE(error);
  const auto all = spans();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]->isFinished());
  EXPECT_EQ(all[0]->spanDescription(), "missing.bin");
  EXPECT_EQ(fileDataValue(all[0], "file.size")->uintValue(), 0u);
}

TEST_F(FileIOTracking, CallsWithoutASpanToMakeRunUnchanged) {
  // Both files are created through a standard stream, so the setup itself cannot add spans.
  writeText(sdkDir / "envelope", "stored");
  writeText(dir / "plain.txt", "plain");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"read in the SDK's directory",
       [&] { return Data::dataWithContentsOfFile((sdkDir / "envelope").string()) != nullptr; }},
      {"write in the SDK's directory",
       [&] { return Data("x").writeToFile((sdkDir / "state.json").string(), true); }},
      {"the SDK's directory reached through ..",
       [&] {
         // The directory "x" has to exist because the system resolves ".." through it. As plain
         // text the path starts with ".../x", not with the SDK's directory, so it is recognised
         // only if the tracker normalises it first.
         std::filesystem::create_directories(dir / "x");
         return Data::dataWithContentsOfFile(
                    (dir / "x" / ".." / "rurere-sdk" / "envelope").string()) != nullptr;
       }},
      {"a non-file URL",
       [&] { return Data::dataWithContentsOfURL("http://127.0.0.1:9/x", 0, nullptr) == nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
  }
  // Checked once after the loop, so a span from one of the cases fails here without naming the
  // case.
  EXPECT_TRUE(spans().empty());

  // A directory whose name only starts like the SDK's is not the SDK's.
  std::filesystem::create_directories(dir / "rurere-sdk-other");
  writeText(dir / "rurere-sdk-other" / "a", "a");
  EXPECT_NE(Data::dataWithContentsOfFile((dir / "rurere-sdk-other" / "a").string()), nullptr);
  // Exactly one span also shows that tracking was on all along, so the empty list above is due to
  // the exemption and not to a tracker that was off.
  EXPECT_EQ(spans().size(), 1u);
}

// The SDK's own on-disk store, with its directory given to the tracker as the
// hub gives it: reading back a stored envelope makes no span.
TEST(FileIOTrackingStore, FilesOfTheSDKsOwnStoreAreNotTracked) {
  testing::ClockAndLog env;
  pexamo::test::TempDir dir{"rurere-fileio-store"};
  const auto options = testing::optionsFor(dir.path(), "https://key@127.0.0.1/1");
  const auto store = RurereFileManager::initWithOptions(*options, nullptr, env.clock);
  ASSERT_NE(store, nullptr);
  // The returned path is where the envelope was written. It is read back below, so the test
  // follows the store's real layout instead of assuming one.
  const auto stored = store->storeEnvelope(*testing::envelopeOf({"event"}));
  ASSERT_FALSE(stored.empty());
  const auto tracer = RurereTracer::make(RurereTransactionContext("Load", "ui.load"),
                                         std::weak_ptr<RurereTracerHub>());
  RurereNSDataTrackerEnvironment environment;
  environment.scopeSpan = [&]() -> std::shared_ptr<RurereSpan> { return tracer; };
  // The callback holds the store weakly: it does not keep it alive, and it gives no path once the
  // store is gone.
  environment.rurerePath =
      [weak = std::weak_ptr<RurereFileManager>(store)]() -> std::optional<std::string> {
    const auto manager = weak.lock();
    return manager ? std::optional<std::string>(manager->rurerePath()) : std::nullopt;
  };
  RurereFileIOTrackingIntegration integration{environment};
  RurereOptions tracing;
  tracing.setEnableTracing(true);
  tracing.setTracesSampleRate(1.0);
  ASSERT_TRUE(integration.installWithOptions(tracing));
  const auto data = Data::dataWithContentsOfFile(stored);
  // Uninstalled before the assertions: a failed ASSERT returns at once, and the callback that
  // refers to the local tracer must not stay installed after that.
  integration.uninstall();
  ASSERT_NE(data, nullptr);
  // A non-empty result shows that the stored envelope was really read, so the missing span is not
  // explained by a read that did nothing.
  EXPECT_GT(data->length(), 0u);
  EXPECT_TRUE(tracer->children().empty());
}

TEST_F(FileIOTracking, WithoutABoundSpanNothingIsTrackedAndOneDebugLineSaysSo) {
  bound = false;
  writeText(dir / "a.txt", "abc");
  // Clears what SetUp logged, so that the count below covers this one read.
  env.log->clear();
  const auto data = Data::dataWithContentsOfFile((dir / "a.txt").string(), 0, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->length(), 3u);
  EXPECT_TRUE(spans().empty());
  // Lines are counted, not just searched for, so that a message repeated within one read would
  // fail the test too.
  int lines = 0;
  for (const auto& line : env.log->lines()) {
    if (line.find("No transaction bound to scope. Won't track file IO operation.") !=
        std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(FileIOTracking, BlockedMainThreadIsSetOnlyOnTheMainThread) {
  writeText(dir / "a.txt", "abc");
  // The read runs on a second thread and is joined before the spans are looked at, so the span is
  // complete and visible here. Off the main thread the flag is false and no frames are attached.
  std::thread([&] { Data::dataWithContentsOfFile((dir / "a.txt").string()); }).join();
  auto all = spans();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(fileDataValue(all[0], "blocked_main_thread")->boolValue(), false);
  EXPECT_FALSE(all[0]->frames().has_value());
}

// A process-info wrapper whose program directory holds none of the stack's images.
class ElsewhereProcessInfo final : public RurereNSProcessInfoWrapper {
 public:
  // No loaded image lies under this path, so no frame can count as the app's own. This gives the
  // negative case of the main-thread test.
  std::string processDirectoryPath() const override { return "/nonexistent-app-dir"; }
};

// A thread inspector that names the images of the frames it walks.
std::shared_ptr<RurereThreadInspector> namingThreadInspector() {
  binary_image_cache_start();
  // A function-local static is initialised once, so both trackers of the test share one started
  // cache, which lives until the program ends.
  static const auto cache = [] {
    auto made = std::make_shared<RurereBinaryImageCache>();
    made->start();
    return made;
  }();
  // Both in-app lists are empty, so no frame is classified by a configured name.
  auto builder =
      std::make_shared<RurereStacktraceBuilder>(std::make_shared<const RurereCrashStackEntryMapper>(
          std::make_shared<const RurereInAppLogic>(std::vector<std::string>{},
                                                   std::vector<std::string>{}),
          cache));
  return std::make_shared<RurereThreadInspector>(
      builder, std::make_shared<RurereCrashDefaultMachineContextWrapper>());
}

TEST(FileIOTrackerMainThread, FramesOfTheAppAreAttachedWhenThereAreAtLeastTwo) {
  testing::ClockAndLog env;
  // The result depends on the calling thread, so the test is skipped where the runner does not use
  // the main thread; a failure there would say nothing about the tracker.
  if (!platform::dispatch::mainqueue::isMainThread()) GTEST_SKIP() << "not on the main thread";
  const auto tracer = RurereTracer::make(RurereTransactionContext("Load", "ui.load"),
                                         std::weak_ptr<RurereTracerHub>());
  RurereNSDataTrackerEnvironment environment;
  environment.scopeSpan = [&]() -> std::shared_ptr<RurereSpan> { return tracer; };

  struct Case {
    std::shared_ptr<RurereNSProcessInfoWrapper> processInfo;
    bool blocked;
  };
  // The test program's own directory holds the frames of this test.
  for (const auto& c : {Case{std::make_shared<RurereNSProcessInfoWrapper>(), true},
                        Case{std::make_shared<ElsewhereProcessInfo>(), false}}) {
    // The tracker is built directly and asked for a span, without an integration, so no file is
    // read and "/tmp/x.txt" need not exist.
    RurereNSDataTracker tracker(namingThreadInspector(), c.processInfo, environment);
    tracker.enable();
    const auto span = tracker.spanForPath("/tmp/x.txt", "file.read", 0);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(fileDataValue(span, "blocked_main_thread")->boolValue(), c.blocked);
    EXPECT_EQ(span->frames().has_value(), c.blocked);
    if (c.blocked) {
      // Guarded by the case's flag because reading an optional that holds no frames is undefined.
      EXPECT_GE(span->frames()->size(), 2u);
    }
    tracker.finishTrackingNSData(0, span);
  }
}

TEST_F(FileIOTracking, AfterUninstallCallsMakeNoSpansAndKeepTheirResults) {
  // From here on Data calls must work as if tracking had never been installed: the write succeeds,
  // the content reads back whole and no span appears.
  integration->uninstall();
  const auto path = (dir / "after.txt").string();
  EXPECT_TRUE(Data("after").writeToFile(path, false));
  const auto data = Data::dataWithContentsOfFile(path);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bytes().begin(), data->bytes().end()), "after");
  EXPECT_TRUE(spans().empty());
  // Installing again puts a fresh tracker in place without replacing twice.
  ASSERT_TRUE(integration->installWithOptions(options));
  EXPECT_NE(Data::dataWithContentsOfFile(path), nullptr);
  // One read after the second install must give one span; a method replaced twice could report the
  // same read twice. TearDown then ends this second installation.
  EXPECT_EQ(spans().size(), 1u);
}

TEST(FileIOTrackingIntegration, InstallsOnlyWithTracingAndFileIOTracingOn) {
  testing::ClockAndLog env;
  RurereFileIOTrackingIntegration integration{RurereNSDataTrackerEnvironment{}};
  EXPECT_EQ(integration.integrationOptions(), 0x2904u);
  // Default options leave tracing off, which alone is enough to refuse the installation.
  RurereOptions defaults;
  EXPECT_FALSE(integration.installWithOptions(defaults));
  RurereOptions off;
  off.setEnableTracing(true);
  off.setTracesSampleRate(1.0);
  // Tracing is fully configured here, so the refusal can only come from this switch.
  off.enableFileIOTracing = false;
  EXPECT_FALSE(integration.installWithOptions(off));
  EXPECT_TRUE(env.log->contains("Not going to enable"));
}

TEST(FileIOTrackerDescription, SizeTextFollowsTheFileName) {
  struct Case {
    std::size_t size;
    const char* expected;
  };
  // Covers each form of the text: size 0 gives the bare file name, 512 is below 1024 and stays in
  // bytes, 2048 / 1024 gives 2 KB, and 3 * 1024 * 1024 gives 3 MB. The directory part "/d/" is
  // dropped in all of them.
  for (const auto& c : {Case{0, "a.bin"}, Case{512, "a.bin (512 bytes)"},
                        Case{2048, "a.bin (2 KB)"}, Case{3 * 1024 * 1024, "a.bin (3 MB)"}}) {
    EXPECT_EQ(RurereNSDataTracker::transactionDescriptionForFile("/d/a.bin", c.size), c.expected)
        << c.size;
  }
}

}  // namespace
}  // namespace rurere
