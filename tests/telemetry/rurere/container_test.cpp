// The dependency container: one instance per service, made lazily from the
// start options of that moment, replaceable, reset as a whole, and safe to
// use from many threads at once (this binary also runs under TSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/container/start_options.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/device/extra_context_provider.h"
#include "telemetry/rurere/device/rurere_sysctl.h"
#include "telemetry/rurere/device/system_wrapper.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "tests/support/temp_dir.h"

namespace rurere {
namespace {

// The container and the start options are process-wide, so a fixture clears both around each test.
// Services are made on request from the options set at that moment, so tests that need options set
// them before asking for the service. Identity is checked by comparing shared pointers, and the
// last tests add concurrent use and a real lookup through the image cache. CapturedLog collects
// log lines for the test that expects a failure message; its mutex lets other threads log while
// the test searches.
class CapturedLog final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& line) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  bool contains(const std::string& text) const {
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each test starts from a fresh container and no start options, and leaves
// the same behind.
class Container : public ::testing::Test {
 protected:
  // The log configuration is saved first because a test may change it. Options are cleared before
  // the reset, so nothing made afterwards can pick up those of an earlier test.
  void SetUp() override {
    previousDebug_ = RurereLog::isDebug();
    previousLevel_ = RurereLog::diagnosticLevel();
    RurereStartOptions::set(nullptr);
    RurereDependencyContainer::reset();
  }
  // GoogleTest runs this after a fatal assertion too, so a test that stops early does not leak its
  // options or its log output.
  void TearDown() override {
    RurereStartOptions::set(nullptr);
    RurereDependencyContainer::reset();
    RurereLog::setLogOutput(nullptr);
    RurereLog::configure(previousDebug_, previousLevel_);
  }

  // The DSN's host is under a reserved domain that never resolves. The DSN matters all the same,
  // since the store's directory name is derived from it.
  static std::shared_ptr<RurereOptions> optionsWithCache(const std::filesystem::path& cache) {
    auto options = std::make_shared<RurereOptions>();
    options->setDsn("https://key@o1.ingest.example.invalid/42");
    options->cacheDirectoryPath = cache.string();
    return options;
  }

 private:
  // SetUp overwrites both values before a test body runs.
  bool previousDebug_ = true;
  RurereEventLevel previousLevel_ = RurereEventLevel::error;
};

TEST_F(Container, EachServiceIsMadeOnceAndCanBeReplaced) {
  const auto container = RurereDependencyContainer::sharedInstance();
  EXPECT_EQ(container, RurereDependencyContainer::sharedInstance());
  // Made with the container.
  EXPECT_NE(container->threadWrapper(), nullptr);
  EXPECT_NE(container->random(), nullptr);
  EXPECT_NE(container->dispatchQueueWrapper(), nullptr);
  EXPECT_NE(container->debugImageProvider(), nullptr);
  EXPECT_NE(container->dateProvider(), nullptr);
  EXPECT_NE(container->binaryImageCache(), nullptr);
  // Made on first request, then kept.
  EXPECT_EQ(container->crashWrapper(), RurereCrashWrapper::sharedInstance());
  EXPECT_EQ(container->processInfoWrapper(), container->processInfoWrapper());
  EXPECT_EQ(container->systemWrapper(), container->systemWrapper());
  EXPECT_EQ(container->dispatchFactory(), container->dispatchFactory());
  EXPECT_EQ(container->timerFactory(), container->timerFactory());
  EXPECT_EQ(container->extraContextProvider(), container->extraContextProvider());
  EXPECT_EQ(container->sysctlWrapper(), container->sysctlWrapper());
  EXPECT_EQ(container->threadInspector(), container->threadInspector());
  EXPECT_EQ(container->reachability(), container->reachability());
  EXPECT_EQ(container->notificationCenterWrapper(), container->notificationCenterWrapper());
  ASSERT_NE(container->metricKitManager(), nullptr);
  EXPECT_TRUE(container->metricKitManager()->disableCrashDiagnostics);
  EXPECT_EQ(container->crashReporter()->basePath(), "") << "made before any start: no base path";

  // Setters replace; the getter then returns the replacement.
  const auto dateProvider = std::make_shared<RurereCurrentDateProvider>();
  container->setDateProvider(dateProvider);
  EXPECT_EQ(container->dateProvider(), dateProvider);
  // Made by the test with default options, so the container cannot have produced it and the getter
  // must be returning the field that was set.
  const auto inspector = std::make_shared<RurereThreadInspector>(RurereOptions());
  container->setThreadInspector(inspector);
  EXPECT_EQ(container->threadInspector(), inspector);
  // Null empties the field instead of storing a null service, and the next request makes a new
  // one.
  container->setThreadInspector(nullptr);
  EXPECT_NE(container->threadInspector(), nullptr) << "an emptied field is made again";
  // The local variable still owns the old inspector, so the new one cannot reuse its address and
  // the comparison is reliable.
  EXPECT_NE(container->threadInspector(), inspector);
}

// The old container and its services are held in locals throughout. That keeps their addresses
// taken, so a difference after the reset means a new object, and it shows what the reset does to
// services somebody still uses.
TEST_F(Container, ResetReplacesTheContainerAndItsServices) {
  const auto before = RurereDependencyContainer::sharedInstance();
  const auto dateProvider = before->dateProvider();
  const auto queue = before->dispatchQueueWrapper();
  const auto imageCache = before->binaryImageCache();
  const auto reachability = before->reachability();
  // The callback runs on the reachability queue, also after a failed
  // assertion has ended the test: it owns its counter.
  const auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter's address serves as the observer's key, while the callback holds its own reference
  // to the counter.
  reachability->addObserver(calls.get(), [calls](bool, const std::string&) { ++*calls; });
  ASSERT_EQ(reachability->observerCount(), 1u);

  RurereDependencyContainer::reset();
  const auto after = RurereDependencyContainer::sharedInstance();
  EXPECT_NE(after, before);
  EXPECT_NE(after->dateProvider(), dateProvider);
  EXPECT_NE(after->dispatchQueueWrapper(), queue);
  EXPECT_NE(after->binaryImageCache(), imageCache);
  // Dropping the container's reference would not be enough, since the test still holds this
  // object: the reset has to remove the observers explicitly.
  EXPECT_EQ(reachability->observerCount(), 0u) << "the old reachability lost its observers";
  // Whoever held the old container keeps it working.
  EXPECT_EQ(before->dateProvider(), dateProvider);
}

// Options are read once, when a service is made. The include entry, the debug flag and the cache
// path each show up in a different place of the services built from them.
TEST_F(Container, ServicesReadTheStartOptionsOfTheirCreation) {
  pexamo::test::TempDir cache("sdkctx-container");
  auto options = optionsWithCache(cache.path());
  options->addInAppInclude("sdkctx");
  options->debug = true;
  // Must come before the first request for the crash reporter and the inspector, or they would be
  // built without these options.
  RurereStartOptions::set(options);
  const auto container = RurereDependencyContainer::sharedInstance();
  EXPECT_EQ(container->crashReporter()->basePath(), cache.path().string());
  const auto inspector = container->threadInspector();
  // Symbolication follows the debug option, which was turned on above.
  EXPECT_TRUE(inspector->stacktraceBuilder()->symbolicate);
  const auto& includes =
      inspector->stacktraceBuilder()->crashStackEntryMapper()->inAppLogic()->inAppIncludes();
  EXPECT_NE(std::find(includes.begin(), includes.end(), "sdkctx"), includes.end());

  // Options set later do not change what was made.
  RurereStartOptions::set(std::make_shared<RurereOptions>());
  // The new options have no cache path or include entry, yet the same inspector and the old base
  // path come back.
  EXPECT_EQ(container->threadInspector(), inspector);
  EXPECT_EQ(container->crashReporter()->basePath(), cache.path().string());
}

TEST_F(Container, AppStateManagerMakesItsDependenciesWithoutDeadlock) {
  pexamo::test::TempDir cache("sdkctx-container");
  RurereStartOptions::set(optionsWithCache(cache.path()));
  const auto container = RurereDependencyContainer::sharedInstance();
  // This single request also makes the services the manager depends on. A getter that called the
  // others while holding a non-recursive lock they need would hang here.
  const auto manager = container->appStateManager();
  ASSERT_NE(manager, nullptr);
  // The manager must share the container's instances and not have private copies, or replacing and
  // observing services would miss it.
  EXPECT_EQ(manager->crashWrapper, container->crashWrapper());
  EXPECT_EQ(manager->fileManager, container->fileManager());
  ASSERT_NE(manager->fileManager, nullptr);
  EXPECT_EQ(manager->dispatchQueueWrapper, container->dispatchQueueWrapper());
  EXPECT_EQ(manager->notificationCenterWrapper, container->notificationCenterWrapper());
  EXPECT_EQ(manager, container->appStateManager());

  // The store lives in a private directory named after the DSN's hash.
  const std::filesystem::path path = manager->fileManager->rurerePath();
  // The layout is the cache folder, then "do.vododi", then one directory per DSN.
  EXPECT_EQ(path.parent_path(), cache.path() / "do.vododi");
  // The mask keeps the nine read, write and execute bits, so equality means full access for the
  // owner and none for group or others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The timeout counts only for the request that creates the tracker: after 2.0 and then 5.0 both
// callers hold one tracker with 2.0.
TEST_F(Container, AnrTrackerKeepsTheFirstTimeout) {
  const auto container = RurereDependencyContainer::sharedInstance();
  EXPECT_EQ(container->anrTracker(), nullptr) << "the plain getter never makes it";
  const auto first = container->getANRTracker(2.0);
  const auto second = container->getANRTracker(5.0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->timeoutInterval, 2.0);
  EXPECT_EQ(container->anrTracker(), first);
  EXPECT_EQ(first->crashWrapper, container->crashWrapper());
  EXPECT_EQ(first->threadWrapper, container->threadWrapper());
  EXPECT_EQ(first->dispatchQueueWrapper, container->dispatchQueueWrapper());
}

// A failed creation is not remembered. The same container, without a reset, returns null at first
// and a working manager once the options name a usable folder.
TEST_F(Container, AFileManagerThatCannotBeMadeIsRetriedAtTheNextRequest) {
  pexamo::test::TempDir dir("sdkctx-container");
  // A regular file where the cache directory should be: nothing can be made
  // below it (also as root, unlike a permission).
  const auto blocker = dir.writeFile("not-a-directory", "x");
  RurereStartOptions::set(optionsWithCache(blocker));
  auto output = std::make_shared<CapturedLog>();
  RurereLog::setLogOutput(output);
  // Logging is opened fully so that the failure message is not filtered out before it reaches the
  // captured output.
  RurereLog::configure(true, RurereEventLevel::debug);

  const auto container = RurereDependencyContainer::sharedInstance();
  EXPECT_EQ(container->fileManager(), nullptr);
  EXPECT_TRUE(output->contains("Could not create file manager - "));
  EXPECT_EQ(container->appStateManager()->fileManager, nullptr)
      << "the app-state manager is still made";

  RurereStartOptions::set(optionsWithCache(dir.path() / "cache"));
  const auto manager = container->fileManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(manager->rurerePath()));
  // Once creation has succeeded, the manager is kept like the other services.
  EXPECT_EQ(container->fileManager(), manager);
}

// All threads ask for services that do not exist yet, so two of them creating the same one would
// show up as different pointers.
TEST_F(Container, ConcurrentFirstUseGivesEveryThreadTheSameInstances) {
  const auto container = RurereDependencyContainer::sharedInstance();
  constexpr int kThreads = 8;
  // Releases the eight threads together; without it the first could finish before the last has
  // started, and nothing would overlap.
  std::barrier start(kThreads);
  // Sized in advance so that each thread writes only its own element, which needs no lock. The
  // results are read after the joins.
  std::vector<std::shared_ptr<RurereThreadInspector>> inspectors(kThreads);
  std::vector<std::shared_ptr<RurereAppStateManager>> managers(kThreads);
  std::vector<std::shared_ptr<RurereSystemWrapper>> systems(kThreads);
  std::vector<std::shared_ptr<RurereExtraContextProvider>> contexts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half the threads go through the shared instance, as components do.
      const auto c = i % 2 == 0 ? container : RurereDependencyContainer::sharedInstance();
      inspectors[static_cast<std::size_t>(i)] = c->threadInspector();
      managers[static_cast<std::size_t>(i)] = c->appStateManager();
      systems[static_cast<std::size_t>(i)] = c->systemWrapper();
      contexts[static_cast<std::size_t>(i)] = c->extraContextProvider();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(inspectors[static_cast<std::size_t>(i)], inspectors[0]);
    EXPECT_EQ(managers[static_cast<std::size_t>(i)], managers[0]);
    EXPECT_EQ(systems[static_cast<std::size_t>(i)], systems[0]);
    EXPECT_EQ(contexts[static_cast<std::size_t>(i)], contexts[0]);
  }
  // Eight null pointers would also be equal, so one is checked for being real.
  EXPECT_NE(inspectors[0], nullptr);
}

// One thread replaces, empties and resets while another reads. The writer asserts nothing: its
// part is to provoke a crash or a race report.
TEST_F(Container, SettersResetAndGettersMayRace) {
  constexpr int kRounds = 200;
  std::thread writer([] {
    for (int i = 0; i < kRounds; ++i) {
      const auto c = RurereDependencyContainer::sharedInstance();
      c->setDateProvider(std::make_shared<RurereCurrentDateProvider>());
      // The reader expects a non-null inspector meanwhile, so the getter must return the instance
      // it made or found, not read the field a second time after letting go of it.
      c->setThreadInspector(nullptr);
      // Resets in rounds 0, 20 and so on up to 180, ten times in all, leaving rounds between them
      // in which only the setters compete.
      if (i % 20 == 0) RurereDependencyContainer::reset();
    }
  });
  std::thread reader([] {
    for (int i = 0; i < kRounds; ++i) {
      // Holding the container for the round keeps it alive if the writer resets it in the middle.
      const auto c = RurereDependencyContainer::sharedInstance();
      EXPECT_NE(c->dateProvider(), nullptr);
      EXPECT_NE(c->threadInspector(), nullptr);
      EXPECT_NE(c->reachability(), nullptr);
    }
  });
  writer.join();
  reader.join();
}

// Links three parts: an image registered in the container's cache, a mapper that finds it by
// address, and the in-app rule applied to its name.
TEST_F(Container, TheImageCacheFeedsFrameMappingThroughTheContainer) {
  const auto container = RurereDependencyContainer::sharedInstance();
  const auto cache = container->binaryImageCache();
  cache->startDetached();
  // Braces zero the fields that are not set below.
  RurereCrashBinaryImage image{};
  image.name = "/opt/sdkctx/libshown.so";
  image.address = 0x10000;
  image.size = 0x1000;
  cache->binaryImageAdded(&image);

  // A mapper without a cache of its own asks the container's.
  const RurereCrashStackEntryMapper mapper(std::make_shared<const RurereInAppLogic>(
      std::vector<std::string>{"libshown"}, std::vector<std::string>{}));
  RurereCrashStackEntry entry{};
  // Lies 0x10 into the image, which spans 0x10000 up to 0x11000.
  entry.address = 0x10010;
  const auto frame = mapper.rurereCrashStackEntryToRurereFrame(entry);
  EXPECT_EQ(frame->package, "/opt/sdkctx/libshown.so");
  // The frame reports the image's start, not the entry's address, padded with zeros to sixteen hex
  // digits.
  EXPECT_EQ(frame->imageAddress, "0x0000000000010000");
  // The include entry "libshown" matches the image even though its name goes on with ".so" and has
  // a path in front.
  EXPECT_EQ(frame->inApp, true);
  cache->stop();
}

}  // namespace

}  // namespace rurere
