// The SDK's image list starting while the recorder refreshes. The recorder
// sets its two callbacks one call at a time; this binary is linked with the
// two setters wrapped (see CMakeLists.txt), so that a refresh that finds a
// change runs right before and right after every call that starting and
// stopping make: every window between two of them is hit, in a fixed
// order, with no timing involved.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/built_file.h"

// The real setters and their wraps, by their linkage names.
void realSetAddCallback(RurereCrashBinaryImageCallback callback) __asm__(
    "__real__Z35binary_image_cache_set_add_callbackPFvPK22RurereCrashBinaryImageE");
void realSetRemoveCallback(RurereCrashBinaryImageCallback callback) __asm__(
    "__real__Z38binary_image_cache_set_remove_callbackPFvPK22RurereCrashBinaryImageE");
void wrappedSetAddCallback(RurereCrashBinaryImageCallback callback) __asm__(
    "__wrap__Z35binary_image_cache_set_add_callbackPFvPK22RurereCrashBinaryImageE");
void wrappedSetRemoveCallback(RurereCrashBinaryImageCallback callback) __asm__(
    "__wrap__Z38binary_image_cache_set_remove_callbackPFvPK22RurereCrashBinaryImageE");

namespace {

// The plugin is loaded and unloaded by the refreshes around the setters.
void* plugin = nullptr;
bool armed = false;
// What happened, in order: "set add", "set remove", "refresh".
std::vector<std::string> record;

// On another thread, as a load elsewhere in the program would come: loads
// the plugin when it is out, unloads it when it is in, and refreshes, so
// that the refresh delivers one add or one remove.
void refreshWithAChange() {
  if (!armed) return;
  std::thread([] {
    if (plugin == nullptr) {
      plugin = ::dlopen(RURERE_SDK_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    } else {
      ::dlclose(plugin);
      plugin = nullptr;
    }
    binary_image_cache_refresh();
  }).join();
  record.push_back("refresh");
}

}  // namespace

void wrappedSetAddCallback(RurereCrashBinaryImageCallback callback) {
  refreshWithAChange();
  if (armed) record.push_back("set add");
  realSetAddCallback(callback);
  refreshWithAChange();
}

void wrappedSetRemoveCallback(RurereCrashBinaryImageCallback callback) {
  refreshWithAChange();
  if (armed) record.push_back("set remove");
  realSetRemoveCallback(callback);
  refreshWithAChange();
}

namespace rurere {
namespace {

using Entry = std::tuple<std::uint64_t, std::uint64_t, std::string, std::vector<std::uint8_t>>;

std::vector<Entry> recorderList() {
  std::vector<Entry> list;
  binary_image_cache_iterate(
      [](const RurereCrashBinaryImage* image, void* context) {
        std::vector<std::uint8_t> buildID;
        if (image->buildID != nullptr) {
          buildID.assign(image->buildID, image->buildID + image->buildIDLength);
        }
        static_cast<std::vector<Entry>*>(context)->emplace_back(image->address, image->size,
                                                                image->name, std::move(buildID));
      },
      &list);
  std::sort(list.begin(), list.end());
  return list;
}

std::vector<Entry> sdkList(const RurereBinaryImageCache& cache) {
  std::vector<Entry> list;
  for (const auto& image : cache.cache()) {
    list.emplace_back(image.address, image.size, image.name, image.buildID);
  }
  std::sort(list.begin(), list.end());
  return list;
}

// What one sorted list has more of than the other, by path and address;
// empty when they are equal.
std::string difference(const std::vector<Entry>& sdk, const std::vector<Entry>& recorder) {
  std::vector<Entry> onlySdk;
  std::vector<Entry> onlyRecorder;
  std::set_difference(sdk.begin(), sdk.end(), recorder.begin(), recorder.end(),
                      std::back_inserter(onlySdk));
  std::set_difference(recorder.begin(), recorder.end(), sdk.begin(), sdk.end(),
                      std::back_inserter(onlyRecorder));
  std::string text;
  for (const auto& [list, what] : {std::pair{&onlySdk, "only in the SDK's list: "},
                                   std::pair{&onlyRecorder, "only in the recorder's: "}}) {
    for (const auto& entry : *list) {
      text += what + std::get<2>(entry) + " at " + std::to_string(std::get<0>(entry)) + "\n";
    }
  }
  return text;
}

bool listsPlugin(const std::vector<Entry>& list) {
  return std::any_of(list.begin(), list.end(), [](const Entry& entry) {
    return std::get<2>(entry) == RURERE_SDK_TEST_PLUGIN;
  });
}

class StartWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { binary_image_cache_start(); }
  void TearDown() override {
    armed = false;
    record.clear();
    if (plugin != nullptr) {
      ::dlclose(plugin);
      plugin = nullptr;
      binary_image_cache_refresh();
    }
  }

  // Starts the cache with refreshes around every setter call, then checks
  // that every call had one before and after it, and that the list is the
  // recorder's, with the plugin in and out.
  static void startAndCheck(RurereBinaryImageCache& cache) {
    armed = true;
    cache.start();
    armed = false;
    int setters = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (record[i] == "refresh") continue;
      ++setters;
      ASSERT_TRUE(i > 0 && i + 1 < record.size() && record[i - 1] == "refresh" &&
                  record[i + 1] == "refresh")
          << "a setter call without a refresh on both sides";
    }
    ASSERT_GE(setters, 2) << "both callbacks are set";
    EXPECT_EQ(difference(sdkList(cache), recorderList()), "") << "right after the start";

    // Later changes, both ways.
    for (int round = 0; round < 2; ++round) {
      armed = true;
      refreshWithAChange();
      armed = false;
      const auto recorder = recorderList();
      EXPECT_EQ(listsPlugin(recorder), plugin != nullptr);
      EXPECT_EQ(difference(sdkList(cache), recorder), "")
          << "after a later change, round " << round;
    }
  }
};

TEST_F(StartWindow, AFirstStartListsWhatTheRecorderLists) {
  RurereBinaryImageCache cache;
  startAndCheck(cache);
  cache.stop();
}

TEST_F(StartWindow, AStartThatTakesOverFromAnotherCacheListsWhatTheRecorderLists) {
  RurereBinaryImageCache first;
  first.start();
  RurereBinaryImageCache second;
  startAndCheck(second);
  second.stop();
}

TEST_F(StartWindow, AStartAfterAStopListsWhatTheRecorderLists) {
  RurereBinaryImageCache cache;
  cache.start();
  armed = true;
  cache.stop();
  armed = false;
  EXPECT_TRUE(cache.cache().empty());
  record.clear();
  startAndCheck(cache);
  cache.stop();
}

}  // namespace
}  // namespace rurere
