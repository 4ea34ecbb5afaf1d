// The image cache against readelf (build ids) and the loader's own dladdr
// (symbols), and its add and remove callbacks around dlopen and dlclose.
#include "telemetry/rurere_crash/recording/tools/binary_images.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_image_provider.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "tests/telemetry/rurere_crash/churn_child_run.h"
#include "tests/telemetry/rurere_crash/run_program.h"

extern "C" __attribute__((visibility("default"), noinline)) int rurere_crash_test_exported_function(
    int value) {
  return value + 41;
}

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string buildIDFromReadelf(const std::string& path) {
  const std::string notes = runProgram({"readelf", "-n", path});
  std::smatch match;
  static const std::regex pattern("Build ID: ([0-9a-f]+)");
  return std::regex_search(notes, match, pattern) ? match[1].str() : "";
}

std::vector<RurereCrashBinaryImage> cachedImages() {
  std::vector<RurereCrashBinaryImage> images;
  binary_image_cache_iterate(
      [](const RurereCrashBinaryImage* image, void* context) {
        static_cast<std::vector<RurereCrashBinaryImage>*>(context)->push_back(*image);
      },
      &images);
  return images;
}

class BinaryImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { binary_image_cache_start(); }
  void TearDown() override {
    binary_image_cache_set_add_callback(nullptr);
    binary_image_cache_set_remove_callback(nullptr);
    binary_image_cache_stop();
  }
};

TEST_F(BinaryImageCacheTest, ListsTheLoadedImagesWithTheirBuildIDs) {
  const auto images = cachedImages();
  ASSERT_GE(images.size(), 3u);
  EXPECT_EQ(dyld_image_count(), images.size());
  char executable[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(images[0].name), std::string(executable, static_cast<std::size_t>(length)));

  int checked = 0;
  for (const auto& image : images) {
    if (image.name[0] != '/' || !std::filesystem::exists(image.name)) continue;
    const std::string expected = buildIDFromReadelf(image.name);
    if (expected.empty()) {
      EXPECT_EQ(image.buildID, nullptr) << image.name;
      continue;
    }
    ASSERT_NE(image.buildID, nullptr) << image.name;
    EXPECT_EQ(hex(image.buildID, image.buildIDLength), expected) << image.name;
    if (image.buildIDLength >= 16) {
      ASSERT_NE(image.uuid, nullptr);
      EXPECT_EQ(hex(image.uuid, 16), expected.substr(0, 32));
    }
    EXPECT_GT(image.size, 0u);
    EXPECT_EQ(image.address - image.vmAddress, image.slide);
    ++checked;
  }
  EXPECT_GE(checked, 2) << "the executable and the C library at least";
}

TEST_F(BinaryImageCacheTest, FindsImagesByName) {
  const std::uint32_t libc = dyld_image_named("libc.so", false);
  ASSERT_NE(libc, UINT32_MAX);
  RurereCrashBinaryImage image{};
  ASSERT_TRUE(dyld_get_binary_image(libc, &image, true));
  EXPECT_NE(std::string(image.name).find("libc.so"), std::string::npos);
  EXPECT_EQ(dyld_image_named(image.name, true), libc);
  EXPECT_EQ(dyld_image_uuid(image.name, true), image.uuid);
  EXPECT_EQ(dyld_image_named("libc.so", true), UINT32_MAX) << "an exact match needs the whole path";
  EXPECT_EQ(dyld_image_named("no-such-image", false), UINT32_MAX);
  EXPECT_EQ(dyld_image_named(nullptr, false), UINT32_MAX);
  EXPECT_EQ(dyld_image_uuid("no-such-image", false), nullptr);
  EXPECT_FALSE(dyld_get_binary_image(dyld_image_count(), &image, false));
#if defined(__x86_64__)
  EXPECT_EQ(image.cpuType, 0x01000007);
#endif
}

TEST_F(BinaryImageCacheTest, ResolvesAddressesLikeTheLoader) {
  const std::vector<const void*> addresses = {
      reinterpret_cast<const void*>(&rurere_crash_test_exported_function),
      reinterpret_cast<const char*>(&rurere_crash_test_exported_function) + 3,
      reinterpret_cast<const void*>(&std::abort),
      reinterpret_cast<const char*>(&::getpid) + 1,
      reinterpret_cast<const void*>(&::dlopen),
  };
  for (const void* address : addresses) {
    Dl_info expected{};
    ASSERT_NE(::dladdr(address, &expected), 0);
    RurereCrashDladdrInfo info{};
    ASSERT_TRUE(dyld_dladdr(reinterpret_cast<std::uintptr_t>(address), &info)) << address;
    EXPECT_EQ(info.imageBase, reinterpret_cast<std::uintptr_t>(expected.dli_fbase)) << address;
    EXPECT_EQ(std::filesystem::canonical(info.imageName),
              std::filesystem::canonical(expected.dli_fname));
    ASSERT_NE(expected.dli_sname, nullptr);
    ASSERT_NE(info.symbolName, nullptr) << address;
    EXPECT_EQ(info.symbolAddress, reinterpret_cast<std::uintptr_t>(expected.dli_saddr)) << address;
    // Aliases share an address (getpid and __getpid); any of them is right.
    if (std::string(info.symbolName) != expected.dli_sname) {
      EXPECT_EQ(::dlsym(RTLD_DEFAULT, info.symbolName), expected.dli_saddr)
          << info.symbolName << " is no alias of " << expected.dli_sname;
    }
  }
  RurereCrashDladdrInfo info{};
  EXPECT_TRUE(
      dyld_dladdr(reinterpret_cast<std::uintptr_t>(&rurere_crash_test_exported_function), &info));
  EXPECT_STREQ(info.symbolName, "rurere_crash_test_exported_function");

  // addr2line, reading the executable's debug information, names the same
  // function at the same link-time address.
  RurereCrashBinaryImage executable{};
  ASSERT_TRUE(dyld_get_binary_image(0, &executable, false));
  char linkTime[32];
  std::snprintf(linkTime, sizeof linkTime, "0x%llx",
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(&rurere_crash_test_exported_function) + 3 -
                    executable.slide));
  const std::string named = runProgram({"addr2line", "-f", "-e", executable.name, linkTime});
  EXPECT_EQ(named.substr(0, named.find('\n')), "rurere_crash_test_exported_function") << named;

  // Anonymous memory belongs to no image.
  void* anonymous = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  info.symbolName = "stale";
  EXPECT_FALSE(dyld_dladdr(reinterpret_cast<std::uintptr_t>(anonymous), &info));
  EXPECT_EQ(info.imageName, nullptr);
  EXPECT_EQ(info.symbolName, nullptr);
  EXPECT_EQ(info.imageBase, 0u);
  ::munmap(anonymous, 4096);
}

std::vector<std::string> addedNames;
std::vector<std::string> removedNames;

TEST_F(BinaryImageCacheTest, CallsBackForAddedAndRemovedImages) {
  addedNames.clear();
  removedNames.clear();
  binary_image_cache_set_add_callback(
      [](const RurereCrashBinaryImage* image) { addedNames.push_back(image->name); });
  EXPECT_EQ(addedNames.size(), dyld_image_count()) << "every cached image is replayed";
  addedNames.clear();
  binary_image_cache_set_remove_callback(
      [](const RurereCrashBinaryImage* image) { removedNames.push_back(image->name); });

  void* plugin = rurerecrash_dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  ASSERT_EQ(addedNames.size(), 1u);
  EXPECT_EQ(std::filesystem::canonical(addedNames[0]),
            std::filesystem::canonical(RURERE_CRASH_TEST_PLUGIN));
  const std::uint32_t index = dyld_image_named("rurere_crash_test_plugin", false);
  ASSERT_NE(index, UINT32_MAX);
  RurereCrashBinaryImage image{};
  ASSERT_TRUE(dyld_get_binary_image(index, &image, false));
  ASSERT_NE(image.buildID, nullptr);
  EXPECT_EQ(hex(image.buildID, image.buildIDLength), buildIDFromReadelf(RURERE_CRASH_TEST_PLUGIN));

  const void* function = ::dlsym(plugin, "rurere_crash_test_plugin_function");
  ASSERT_NE(function, nullptr);
  RurereCrashDladdrInfo info{};
  ASSERT_TRUE(dyld_dladdr(reinterpret_cast<std::uintptr_t>(function) + 2, &info));
  EXPECT_STREQ(info.symbolName, "rurere_crash_test_plugin_function");

  const std::size_t before = dyld_image_count();
  ASSERT_EQ(rurerecrash_dlclose(plugin), 0);
  ASSERT_EQ(removedNames.size(), 1u);
  EXPECT_EQ(removedNames[0], addedNames[0]);
  EXPECT_EQ(dyld_image_count(), before - 1);
  EXPECT_EQ(dyld_image_named("rurere_crash_test_plugin", false), UINT32_MAX);
}

// A library unloaded behind the cache's back: until the next refresh its
// image is still listed, but its code has no name (the cache holds copies
// of its names, yet they would name code that is gone); after the refresh
// it is not listed.
TEST_F(BinaryImageCacheTest, AnUnloadedLibrarysCodeIsNotNamed) {
  void* plugin = rurerecrash_dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  const auto function =
      reinterpret_cast<std::uintptr_t>(::dlsym(plugin, "rurere_crash_test_plugin_function"));
  ASSERT_NE(function, 0u);
  ASSERT_EQ(::dlclose(plugin), 0);  // the loader's own: the cache has not seen it go
  ASSERT_EQ(::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library is still loaded";

  RurereCrashDladdrInfo info{};
  ASSERT_TRUE(dyld_dladdr(function + 2, &info));
  EXPECT_EQ(info.symbolName, nullptr);
  binary_image_cache_refresh();
  EXPECT_FALSE(dyld_dladdr(function + 2, &info));
}

// Loaded again at the same place, the same library is the same image: one
// entry, named as before.
TEST_F(BinaryImageCacheTest, ALibraryLoadedAgainIsListedOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* plugin = rurerecrash_dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    int listed = 0;
    for (const auto& image : cachedImages()) {
      listed += std::string(image.name).find("rurere_crash_test_plugin") != std::string::npos;
    }
    EXPECT_EQ(listed, 1);
    RurereCrashDladdrInfo info{};
    const auto function =
        reinterpret_cast<std::uintptr_t>(::dlsym(plugin, "rurere_crash_test_plugin_function"));
    ASSERT_TRUE(dyld_dladdr(function, &info));
    EXPECT_STREQ(info.symbolName, "rurere_crash_test_plugin_function");
    ASSERT_EQ(rurerecrash_dlclose(plugin), 0);
  }
}

// What the loader never unloads: the program and what it needed at start;
// not a library opened later, nor memory of no image.
TEST_F(BinaryImageCacheTest, OnlyImagesLoadedAtStartArePermanent) {
  void* plugin = ::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  void* anonymous =
      ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anonymous, MAP_FAILED);
  const struct {
    const char* what;
    const void* address;
    bool permanent;
  } cases[] = {
      {"the program", reinterpret_cast<const void*>(&rurere_crash_test_exported_function), true},
      {"the C library", reinterpret_cast<const void*>(&::strlen), true},
      {"the loader", reinterpret_cast<const void*>(&_r_debug), true},
      {"a library opened later", ::dlsym(plugin, "rurere_crash_test_plugin_function"), false},
      {"anonymous memory", anonymous, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(permanent_image_contains(reinterpret_cast<std::uintptr_t>(test.address)),
              test.permanent)
        << test.what;
  }
  ::munmap(anonymous, 4096);
  ::dlclose(plugin);
}

// One thread loads and unloads a library of 20 000 functions while another
// refreshes the cache and names a function of it, for ten seconds: the
// cache never reads the library's pages after they are gone (before, the
// child died of a fault within seconds).
TEST(BinaryImageCacheChurnTest, ALibraryUnloadedWhileTheCacheLooksIsNeverReadAfterward) {
  pexamo::test::expectChurnChildRunsClean(
      {RURERE_CRASH_IMAGE_CHURN_CHILD, RURERE_CRASH_LARGE_PLUGIN, "10"}, {"loads", "refreshes"});
}

TEST_F(BinaryImageCacheTest, TheDefaultProviderReadsTheCache) {
  const rurere::RurereCrashDefaultBinaryImageProvider provider;
  const rurere::RurereCrashBinaryImageProvider& asInterface = provider;
  ASSERT_EQ(asInterface.getImageCount(), dyld_image_count());
  const auto first = asInterface.getBinaryImage(0, false);
  EXPECT_EQ(first.address, cachedImages()[0].address);
  const auto none = asInterface.getBinaryImage(asInterface.getImageCount(), false);
  EXPECT_EQ(none.address, 0u);
  EXPECT_EQ(none.name, nullptr);
}

TEST(BinaryImageCacheStoppedTest, AStoppedCacheListsNothing) {
  EXPECT_EQ(dyld_image_count(), 0u);
  RurereCrashDladdrInfo info{};
  EXPECT_FALSE(
      dyld_dladdr(reinterpret_cast<std::uintptr_t>(&rurere_crash_test_exported_function), &info));
  binary_image_cache_start();
  EXPECT_GT(dyld_image_count(), 0u);
  binary_image_cache_stop();
  EXPECT_EQ(dyld_image_count(), 0u);
}

}  // namespace
