#include "platform/system/bundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pexamo/deployment.h"
#include "test_helpers.h"

namespace platform::system {
namespace {

// Threads still reading the bundle while the process exits (transfer
// threads building a User-Agent, the SDK naming its release) meet a live
// record: it is never destroyed. Under ThreadSanitizer the exit's
// destruction of the record raced with them.
TEST(Bundle, ReadersStillRunningAtExitMeetALiveRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i) {
          std::thread([&started] {
            started.fetch_add(1);
            for (;;) {
              const auto bundle = mainBundle();
              if (bundle.executableName.empty()) std::abort();
            }
          }).detach();
        }
        while (started.load() < 4) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Bundle, DefaultsDescribeTheExecutable) {
  const auto bundle = defaultMainBundle();
  EXPECT_EQ(bundle.executablePath, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(bundle.executablePath.is_absolute());
  EXPECT_EQ(bundle.executableName, "test_platform_system");
  EXPECT_EQ(bundle.name, "test_platform_system");
  EXPECT_EQ(bundle.displayName, "test_platform_system");
  EXPECT_EQ(bundle.shortVersion, pexamo::deployment::kVersion);
  EXPECT_EQ(bundle.buildNumber, pexamo::deployment::kVersion);
  EXPECT_EQ(bundle.identifier, "");

  // Until the app sets its record, readers get the defaults. Other cases of
  // this process set it, so this runs in a freshly started copy of the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto read = mainBundle();
        const auto expected = defaultMainBundle();
        const bool same = read.executablePath == expected.executablePath &&
                          read.name == expected.name &&
                          read.shortVersion == expected.shortVersion && read.identifier.empty();
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Bundle, TheAppsRecordIsReadBackAndCompleted) {
  setMainBundle({.identifier = "com.example.pexamo",
                 .name = "Pexamo",
                 .shortVersion = "1.4.2",
                 .buildNumber = "1042"});
  const auto bundle = mainBundle();
  EXPECT_EQ(bundle.identifier, "com.example.pexamo");
  EXPECT_EQ(bundle.name, "Pexamo");
  EXPECT_EQ(bundle.displayName, "Pexamo");
  EXPECT_EQ(bundle.shortVersion, "1.4.2");
  EXPECT_EQ(bundle.buildNumber, "1042");
  EXPECT_EQ(bundle.executablePath, defaultMainBundle().executablePath);
  EXPECT_EQ(bundle.executableName, "test_platform_system");
}

TEST(Bundle, ReadersAlwaysSeeAWholeRecord) {
  // The readers start on a record of the same kind (a test before, in this
  // process, may have left one whose fields differ).
  setMainBundle({.name = "Pexamo", .shortVersion = "first", .buildNumber = "first"});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto bundle = mainBundle();
        // Every record written below has the same text in both fields.
        if (bundle.shortVersion != bundle.buildNumber) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const auto version = std::to_string(i) + std::string(64, 'v');
    setMainBundle({.name = "Pexamo", .shortVersion = version, .buildNumber = version});
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace platform::system
