// The SDK's image list beside the real recorder and loader: deliveries that
// throw, and children of fork() made while other threads use the list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/built_file.h"
#include "tests/support/temp_dir.h"

namespace rurere {
namespace {

bool lists(const RurereBinaryImageCache& cache, const std::string& path) {
  const auto list = cache.cache();
  return std::any_of(list.begin(), list.end(),
                     [&](const RurereBinaryImageInfo& image) { return image.name == path; });
}

// Fails every line about a name that is not UTF-8, as an output whose
// writes fail might.
class ThrowingLogOutput final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& line) override {
    if (line.find("Couldn't convert") != std::string::npos) {
      throw std::runtime_error("the log output failed");
    }
  }
};

// Copies of the test plugin: the loader loads each file of its own.
class PluginCopies {
 public:
  explicit PluginCopies(const std::vector<std::string>& names) : dir_("image-list") {
    for (const auto& name : names) {
      const auto path = dir_ / name;
      std::filesystem::copy_file(RURERE_SDK_TEST_PLUGIN, path);
      paths_.push_back(path.string());
    }
  }
  const std::string& path(std::size_t index) const { return paths_[index]; }

 private:
  pexamo::test::TempDir dir_;
  std::vector<std::string> paths_;
};

// The recorder calls back through plain function pointers, one refresh's
// changes in a loop. An SDK callback that throws (here: the warning about a
// path that is not UTF-8 meets a log output that fails) must cost no other
// image: not the next one of the same refresh, not the rest of a start's
// replay, and no remove later.
TEST(ImageListDeliveries, AThrowingDeliveryLosesNoLaterOne) {
  const bool wasDebug = RurereLog::isDebug();
  const auto wasLevel = RurereLog::diagnosticLevel();
  const auto wasOutput = RurereLog::logOutput();
  const pexamo::test::AtScopeExit restoreLog([&] {
    RurereLog::setLogOutput(wasOutput);
    RurereLog::configure(wasDebug, wasLevel);
  });
  RurereLog::configure(true, RurereEventLevel::debug);
  RurereLog::setLogOutput(std::make_shared<ThrowingLogOutput>());

  binary_image_cache_start();
  const PluginCopies plugins({"not-utf8-\xff.so", "after-it.so"});
  const std::string& good = plugins.path(1);
  RurereBinaryImageCache refreshed;
  refreshed.start();

  // Loaded without the wrapper, so that one refresh finds both, in load
  // order: the one whose delivery throws comes first.
  void* bad = ::dlopen(plugins.path(0).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(bad, nullptr) << ::dlerror();
  void* loaded = ::dlopen(good.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  const pexamo::test::AtScopeExit unload([&] {
    if (loaded != nullptr) ::dlclose(loaded);
    ::dlclose(bad);
  });
  EXPECT_NO_THROW(binary_image_cache_refresh());
  EXPECT_TRUE(lists(refreshed, good)) << "the add after the one that threw";

  RurereBinaryImageCache replayed;
  EXPECT_NO_THROW(replayed.start());
  EXPECT_TRUE(lists(replayed, good)) << "the replay past the image that threw";

  ::dlclose(loaded);
  loaded = nullptr;
  EXPECT_NO_THROW(binary_image_cache_refresh());
  EXPECT_FALSE(lists(replayed, good)) << "the remove after a start whose replay met a throw";
  replayed.stop();
  refreshed.stop();
}

// A child of fork() has only the thread that forked; whatever the others
// held of the list stays held in it. Children made while another thread
// changes and reads the list in a loop each look an address up once; a
// child that hangs is ended by its alarm and counted. The children do not
// allocate (under the sanitizers' allocators a child could hang in there,
// which is not what is tested here).
TEST(ImageListFork, AChildOfForkUsesTheListWhateverAnotherThreadHeld) {
  constexpr int kForks = 100;
  constexpr unsigned kChildBoundSeconds = 20;  // only for a child that hangs
  auto cache = std::make_shared<RurereBinaryImageCache>();
  cache->startDetached();
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("/lib/steady-" + std::to_string(i) + ".so");
  for (int i = 0; i < 200; ++i) {
    RurereCrashBinaryImage image{};
    image.name = names[static_cast<std::size_t>(i)].c_str();
    image.address = 0x100000 + static_cast<std::uint64_t>(i) * 0x10000;
    image.size = 0x8000;
    cache->binaryImageAdded(&image);
  }
  // Changes and reads the list until told to stop; holds only shared state.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rounds = std::make_shared<std::atomic<long>>(0);
  std::thread changer([cache, stop, rounds] {
    RurereCrashBinaryImage churn{};
    churn.name = "/lib/churn.so";
    churn.address = 0x100000 + 100 * 0x10000 + 0x9000;
    churn.size = 0x1000;
    while (!stop->load()) {
      cache->binaryImageAdded(&churn);
      (void)cache->cache();
      (void)cache->pathForInAppInclude("absent");
      cache->binaryImageRemoved(&churn);
      rounds->fetch_add(1);
    }
  });
  const pexamo::test::AtScopeExit joinChanger([&] {
    stop->store(true);
    changer.join();
  });
  while (rounds->load() == 0) std::this_thread::yield();

  std::vector<pid_t> children;
  for (int i = 0; i < kForks; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(kChildBoundSeconds);
      const bool found = cache->indexOfImage(0x100000 + 7 * 0x10000 + 0x10) == 7;
      ::_exit(found && cache->isStarted() ? 0 : 3);
    }
    children.push_back(child);
  }
  int fine = 0;
  int stuck = 0;
  int other = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++fine;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++stuck;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(stuck, 0) << "children that hung on a lock held by the changing thread";
  EXPECT_EQ(other, 0) << "children that found the list wrong or died otherwise";
  EXPECT_EQ(fine, kForks);
}

}  // namespace
}  // namespace rurere
