// The image cache against readelf (build ids) and the loader's own dladdr
// (symbols), and its add and remove callbacks around dlopen and dlclose.
#include "telemetry/rurere_crash/recording/tools/binary_images.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_image_provider.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "tests/support/built_file.h"
#include "tests/support/temp_dir.h"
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
// entry, named as before, and no record more than after the first load,
// whether listed or kept unloaded.
TEST_F(BinaryImageCacheTest, ALibraryLoadedAgainIsListedOnce) {
  std::uint32_t recordsAfterFirstLoad = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    void* plugin = rurerecrash_dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    int listed = 0;
    for (const auto& image : cachedImages()) {
      listed += std::string(image.name).find("rurere_crash_test_plugin") != std::string::npos;
    }
    EXPECT_EQ(listed, 1);
    const std::uint32_t records = binary_image_cache_record_counts().linked;
    if (round == 0) recordsAfterFirstLoad = records;
    EXPECT_EQ(records, recordsAfterFirstLoad) << "a record was added for the same file again";
    RurereCrashDladdrInfo info{};
    const auto function =
        reinterpret_cast<std::uintptr_t>(::dlsym(plugin, "rurere_crash_test_plugin_function"));
    ASSERT_TRUE(dyld_dladdr(function, &info));
    EXPECT_STREQ(info.symbolName, "rurere_crash_test_plugin_function");
    ASSERT_EQ(rurerecrash_dlclose(plugin), 0);
  }
}

// What the add and remove callbacks saw: each record's name and build id,
// copied while the record is handed over.
struct SeenImage {
  std::string name;
  std::string buildID;
};
std::vector<SeenImage> seenAdded;
std::vector<SeenImage> seenRemoved;

SeenImage seen(const RurereCrashBinaryImage* image) {
  return {image->name,
          image->buildID != nullptr ? hex(image->buildID, image->buildIDLength) : std::string()};
}

std::string listedBuildIDOf(const std::string& path) {
  const std::uint32_t index = dyld_image_named(path.c_str(), true);
  if (index == UINT32_MAX) return "not listed";
  const BinaryImageCacheReadScope section;
  RurereCrashBinaryImage image{};
  if (!dyld_get_binary_image(index, &image, false)) return "not listed";
  return image.buildID != nullptr ? hex(image.buildID, image.buildIDLength) : "none";
}

std::uint64_t listedAddressOf(const std::string& path) {
  RurereCrashBinaryImage image{};
  const std::uint32_t index = dyld_image_named(path.c_str(), true);
  return index != UINT32_MAX && dyld_get_binary_image(index, &image, false) ? image.address : 0;
}

// The name dyld_dladdr gives the address, copied inside a read section; ""
// when it gives none.
std::string cachedSymbolAt(std::uintptr_t address, std::uintptr_t* symbolAddress = nullptr) {
  const BinaryImageCacheReadScope section;
  RurereCrashDladdrInfo info{};
  if (!dyld_dladdr(address, &info) || info.symbolName == nullptr) return "";
  if (symbolAddress != nullptr) *symbolAddress = info.symbolAddress;
  return info.symbolName;
}

// A plugin rebuilt while the program runs (other code, one function more)
// and loaded again from the same path lands in its predecessor's place, with
// the same path and span: the cache must take it for a new image, not keep
// the old build's record, build id and names. With and without a refresh
// between the unload and the load (the cache thread refreshes only now and
// then), the new file written beside and renamed over the old one or
// written into it.
TEST_F(BinaryImageCacheTest, APluginRebuiltAndLoadedAgainInItsPlaceIsTheNewBuild) {
  const std::string firstID = buildIDFromReadelf(RURERE_CRASH_REBUILT_PLUGIN_1);
  const std::string secondID = buildIDFromReadelf(RURERE_CRASH_REBUILT_PLUGIN_2);
  ASSERT_FALSE(firstID.empty());
  ASSERT_FALSE(secondID.empty());
  ASSERT_NE(firstID, secondID);
  const struct {
    const char* what;
    bool refreshBetween;
    bool renamed;
  } cases[] = {
      {"refreshed between, renamed over", true, true},
      {"refreshed between, written in place", true, false},
      {"no refresh between, renamed over", false, true},
      {"no refresh between, written in place", false, false},
  };
  binary_image_cache_set_add_callback(nullptr);
  binary_image_cache_set_add_callback(
      [](const RurereCrashBinaryImage* image) { seenAdded.push_back(seen(image)); });
  binary_image_cache_set_remove_callback(
      [](const RurereCrashBinaryImage* image) { seenRemoved.push_back(seen(image)); });
  // One attempt at a case; `inPlace` stays false when the loader put the
  // second build elsewhere (a mapping made meanwhile can take the first
  // build's place, for instance a large block the refresh freed that
  // AddressSanitizer still holds in quarantine): that attempt tests nothing
  // and is made again.
  const auto attempt = [&](const auto& test, bool& inPlace) {
    const pexamo::test::TempDir folder("rebuilt-plugin");
    const std::string path = (folder / "librebuilt.so").string();
    std::filesystem::copy_file(RURERE_CRASH_REBUILT_PLUGIN_1, path);
    void* first = rurerecrash_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << ::dlerror();
    const auto firstFunction =
        reinterpret_cast<std::uintptr_t>(::dlsym(first, "rurere_rebuilt_plugin_function"));
    ASSERT_NE(firstFunction, 0u);
    EXPECT_EQ(cachedSymbolAt(firstFunction + 1), "rurere_rebuilt_plugin_function");
    EXPECT_EQ(listedBuildIDOf(path), firstID);
    const std::uint64_t firstPlace = listedAddressOf(path);

    seenAdded.clear();
    seenRemoved.clear();
    if (test.refreshBetween) {
      ASSERT_EQ(rurerecrash_dlclose(first), 0);
    } else {
      ASSERT_EQ(::dlclose(first), 0);
    }
    ASSERT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    if (test.renamed) {
      const std::string beside = (folder / "librebuilt.so.new").string();
      std::filesystem::copy_file(RURERE_CRASH_REBUILT_PLUGIN_2, beside);
      std::filesystem::rename(beside, path);
    } else {
      std::filesystem::copy_file(RURERE_CRASH_REBUILT_PLUGIN_2, path,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    void* second = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << ::dlerror();
    const auto onlyInSecond =
        reinterpret_cast<std::uintptr_t>(::dlsym(second, "rurere_rebuilt_plugin_only_in_second"));
    const auto secondFunction =
        reinterpret_cast<std::uintptr_t>(::dlsym(second, "rurere_rebuilt_plugin_function"));
    ASSERT_NE(onlyInSecond, 0u);
    ASSERT_NE(secondFunction, 0u);
    if (!test.refreshBetween) {
      // Not refreshed yet: the old build's record is still listed, but its
      // names must not be given to the new build's code.
      for (const std::uintptr_t address : {onlyInSecond + 1, secondFunction + 1}) {
        const std::string name = cachedSymbolAt(address);
        EXPECT_TRUE(name.empty() ||
                    name == (address == onlyInSecond + 1 ? "rurere_rebuilt_plugin_only_in_second"
                                                         : "rurere_rebuilt_plugin_function"))
            << "named by the old build: " << name;
      }
    }
    binary_image_cache_refresh();

    if (listedAddressOf(path) != firstPlace) {
      EXPECT_EQ(rurerecrash_dlclose(second), 0);
      return;
    }
    inPlace = true;
    EXPECT_EQ(listedBuildIDOf(path), secondID);
    const std::uint8_t* uuid = dyld_image_uuid(path.c_str(), true);
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(hex(uuid, 16), secondID.substr(0, 32));
    for (const auto& image : cachedImages()) {
      if (image.buildID != nullptr) {
        EXPECT_NE(hex(image.buildID, image.buildIDLength), firstID) << image.name;
      }
    }
    std::uintptr_t symbolAddress = 0;
    EXPECT_EQ(cachedSymbolAt(onlyInSecond + 1, &symbolAddress),
              "rurere_rebuilt_plugin_only_in_second");
    EXPECT_EQ(symbolAddress, onlyInSecond);
    EXPECT_EQ(cachedSymbolAt(secondFunction + 1, &symbolAddress), "rurere_rebuilt_plugin_function");
    EXPECT_EQ(symbolAddress, secondFunction);
    // One remove for the first build, one add for the second.
    ASSERT_EQ(seenRemoved.size(), 1u);
    EXPECT_EQ(seenRemoved[0].name, path);
    EXPECT_EQ(seenRemoved[0].buildID, firstID);
    ASSERT_EQ(seenAdded.size(), 1u);
    EXPECT_EQ(seenAdded[0].name, path);
    EXPECT_EQ(seenAdded[0].buildID, secondID);
    EXPECT_EQ(rurerecrash_dlclose(second), 0);
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    bool inPlace = false;
    for (int tries = 0; tries < 5 && !inPlace; ++tries) {
      attempt(test, inPlace);
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(inPlace) << "the loader put the second build elsewhere five times: this case "
                            "did not test a build loaded in its predecessor's place";
  }
}

// The names binary_image_cache_iterate_mapped lists: what the crash report
// takes from the cache.
std::vector<std::string> mappedNames() {
  std::vector<std::string> names;
  binary_image_cache_iterate_mapped(
      [](const RurereCrashBinaryImage* image, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(image->name);
      },
      &names);
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The same build of a plugin loaded again from another path, in its
// predecessor's place: the build id, place and span are the same, yet it is
// another file. Without a refresh between, the crash report's list leaves
// the old record out (the loader's entry for the new path takes its place);
// the next refresh replaces the record, with a remove for the old path and
// an add for the new.
TEST_F(BinaryImageCacheTest, TheSameBuildLoadedFromAnotherPathInItsPlaceIsTheNewFile) {
  binary_image_cache_set_add_callback(
      [](const RurereCrashBinaryImage* image) { seenAdded.push_back(seen(image)); });
  binary_image_cache_set_remove_callback(
      [](const RurereCrashBinaryImage* image) { seenRemoved.push_back(seen(image)); });
  const std::string buildID = buildIDFromReadelf(RURERE_CRASH_TEST_PLUGIN);
  for (const bool refreshBetween : {true, false}) {
    SCOPED_TRACE(refreshBetween ? "refreshed between" : "no refresh between");
    const pexamo::test::TempDir folder("same-build");
    const std::string first = (folder / "first-libsame.so").string();
    const std::string second = (folder / "second-libsame.so").string();
    std::filesystem::copy_file(RURERE_CRASH_TEST_PLUGIN, first);
    std::filesystem::copy_file(RURERE_CRASH_TEST_PLUGIN, second);
    void* earlier = rurerecrash_dlopen(first.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(earlier, nullptr) << ::dlerror();
    const std::uint64_t place = listedAddressOf(first);
    ASSERT_NE(place, 0u);
    seenAdded.clear();
    seenRemoved.clear();
    ASSERT_EQ(refreshBetween ? rurerecrash_dlclose(earlier) : ::dlclose(earlier), 0);
    void* later = ::dlopen(second.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(later, nullptr) << ::dlerror();
    dl_find_object object{};
    ASSERT_EQ(::_dl_find_object(::dlsym(later, "rurere_crash_test_plugin_function"), &object), 0);
    if (reinterpret_cast<std::uintptr_t>(object.dlfo_map_start) != place) {
      ::dlclose(later);
      GTEST_SKIP() << "the loader put the second copy elsewhere: the case does not arise";
    }
    if (!refreshBetween) {
      EXPECT_FALSE(contains(mappedNames(), first)) << "the earlier path is listed for the crash";
    }
    binary_image_cache_refresh();
    EXPECT_EQ(listedAddressOf(second), place);
    EXPECT_EQ(listedBuildIDOf(second), buildID);
    EXPECT_EQ(dyld_image_named(first.c_str(), true), UINT32_MAX);
    const auto mapped = mappedNames();
    EXPECT_TRUE(contains(mapped, second));
    EXPECT_FALSE(contains(mapped, first));
    ASSERT_EQ(seenRemoved.size(), 1u);
    EXPECT_EQ(seenRemoved[0].name, first);
    ASSERT_EQ(seenAdded.size(), 1u);
    EXPECT_EQ(seenAdded[0].name, second);
    EXPECT_EQ(seenAdded[0].buildID, buildID);
    ASSERT_EQ(rurerecrash_dlclose(later), 0);
  }
}

// A plugin without a build id, loaded again at the same place after another
// build of it was there: told apart by what its record is made of. Both
// builds span the same pages and have symbol tables of one size, so that
// place, span and path are all alike: only the digest of the record's
// sources tells them apart.
TEST_F(BinaryImageCacheTest, APluginWithoutBuildIDIsToldApartFromAnotherBuildInItsPlace) {
  ASSERT_TRUE(buildIDFromReadelf(RURERE_CRASH_REBUILT_PLUGIN_NOID_1).empty());
  ASSERT_TRUE(buildIDFromReadelf(RURERE_CRASH_REBUILT_PLUGIN_NOID_2).empty());
  const pexamo::test::TempDir folder("rebuilt-plugin");
  const std::string path = (folder / "libplugin.so").string();
  // One build, the other in its file, then the first again: each load is
  // named as what it is.
  const struct {
    const char* file;
    const char* function;
  } loads[] = {
      {RURERE_CRASH_REBUILT_PLUGIN_NOID_1, "rurere_rebuilt_plugin_only_in_first__build"},
      {RURERE_CRASH_REBUILT_PLUGIN_NOID_2, "rurere_rebuilt_plugin_only_in_second_build"},
      {RURERE_CRASH_REBUILT_PLUGIN_NOID_1, "rurere_rebuilt_plugin_only_in_first__build"},
  };
  for (const bool refreshBetween : {true, false}) {
    std::uint64_t firstPlace = 0;
    std::uint64_t firstSize = 0;
    for (const auto& load : loads) {
      SCOPED_TRACE(std::string(load.file) + (refreshBetween ? ", refreshed" : ""));
      std::filesystem::copy_file(load.file, path,
                                 std::filesystem::copy_options::overwrite_existing);
      void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(plugin, nullptr) << ::dlerror();
      binary_image_cache_refresh();
      const std::uint32_t index = dyld_image_named(path.c_str(), true);
      RurereCrashBinaryImage image{};
      ASSERT_TRUE(index != UINT32_MAX && dyld_get_binary_image(index, &image, false));
      if (firstPlace == 0) {
        firstPlace = image.address;
        firstSize = image.size;
      }
      ASSERT_EQ(image.address, firstPlace)
          << "the loader put this build elsewhere: the digest would not be needed";
      ASSERT_EQ(image.size, firstSize);
      const auto function = reinterpret_cast<std::uintptr_t>(::dlsym(plugin, load.function));
      ASSERT_NE(function, 0u);
      EXPECT_EQ(cachedSymbolAt(function + 1), load.function);
      ASSERT_EQ(::dlclose(plugin), 0);
      if (refreshBetween) binary_image_cache_refresh();
    }
  }
}

// Plugins loaded at many places (copies under paths of their own, with and
// without build ids), unloaded, and loaded again elsewhere: of the records
// of images that went away, exactly the few kept for a reload in place stay
// linked, and those unlinked are freed once no reader holds them.
TEST_F(BinaryImageCacheTest, RecordsOfImagesThatWentAwayAreFreed) {
  // The unloaded records kept for a reload at the same place.
  constexpr std::uint32_t kKept = 8;
  constexpr int kCopies = 12;  // loaded at once: more than are kept
  const pexamo::test::TempDir folder("many-plugins");
  const std::uint32_t before = binary_image_cache_record_counts().linked;
  std::uint32_t freedAtMost = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<void*> plugins;
    for (int copy = 0; copy < kCopies; ++copy) {
      const std::string path =
          (folder / ("libplugin-" + std::to_string(round) + "-" + std::to_string(copy) + ".so"))
              .string();
      std::filesystem::copy_file(
          copy % 2 == 0 ? RURERE_CRASH_TEST_PLUGIN : RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, path);
      plugins.push_back(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
      ASSERT_NE(plugins.back(), nullptr) << ::dlerror();
    }
    binary_image_cache_refresh();
    EXPECT_EQ(binary_image_cache_record_counts().linked,
              before + std::min<std::uint32_t>(round * kCopies, kKept) + kCopies);
    for (void* plugin : plugins) ASSERT_EQ(::dlclose(plugin), 0);
    binary_image_cache_refresh();
    const auto counts = binary_image_cache_record_counts();
    EXPECT_EQ(counts.linked, before + kKept) << "unloaded records beyond the few kept";
    EXPECT_EQ(counts.retired, 0u) << "no reader holds them";
    freedAtMost += kCopies;
  }
  EXPECT_GT(freedAtMost, kKept);
  {
    // A reader inside a section holds what was unlinked after it began.
    const BinaryImageCacheReadScope section;
    void* plugin = ::dlopen(RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr);
    binary_image_cache_refresh();
    ::dlclose(plugin);
    binary_image_cache_stop();
    binary_image_cache_start();
    EXPECT_GT(binary_image_cache_record_counts().retired, 0u);
  }
  binary_image_cache_refresh();
  binary_image_cache_refresh();
  EXPECT_EQ(binary_image_cache_record_counts().retired, 0u);
}

// A callback that leaves the refresh that called it, once armed: by an
// exception, or by cancelling its thread.
struct CallbackEscape {
  const char* what;
  bool inRemove;
  bool cancels;
};

void PrintTo(const CallbackEscape& escape, std::ostream* out) {
  *out << escape.what;
}

std::atomic<bool> escapeArmed{false};
bool escapeByCancelling = false;

void escapingCallback(const RurereCrashBinaryImage*) {
  if (!escapeArmed.exchange(false)) return;
  if (escapeByCancelling) {
    ::pthread_cancel(::pthread_self());
    ::pthread_testcancel();
  }
  throw std::runtime_error("the callback gives up");
}

void* refreshOnThread(void*) {
  try {
    binary_image_cache_refresh();
  } catch (const std::runtime_error&) {
    return reinterpret_cast<void*>(1);
  }
  return nullptr;
}

// Whether records are still freed: a stop retires every record, and the
// refreshes after the next start free them unless a section holds them.
std::uint32_t retiredAfterRestart() {
  binary_image_cache_stop();
  binary_image_cache_start();
  binary_image_cache_refresh();
  binary_image_cache_refresh();
  return binary_image_cache_record_counts().retired;
}

class BinaryImageCacheEscapeTest : public BinaryImageCacheTest,
                                   public ::testing::WithParamInterface<CallbackEscape> {};

// The section a refresh holds for its callbacks ends however they leave it,
// so that records are still freed afterwards.
TEST_P(BinaryImageCacheEscapeTest, ACallbackLeavingTheRefreshLeavesNoSectionOpen) {
  const CallbackEscape& escape = GetParam();
  escapeArmed = false;
  escapeByCancelling = escape.cancels;
  if (escape.inRemove) {
    binary_image_cache_set_remove_callback(escapingCallback);
  } else {
    binary_image_cache_set_add_callback(escapingCallback);
  }
  void* plugin = ::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  if (escape.inRemove) {
    binary_image_cache_refresh();
    ASSERT_EQ(::dlclose(plugin), 0);
    plugin = nullptr;
  }
  escapeArmed = true;
  pthread_t thread;
  ASSERT_EQ(::pthread_create(&thread, nullptr, refreshOnThread, nullptr), 0);
  void* result = nullptr;
  ASSERT_EQ(::pthread_join(thread, &result), 0);
  EXPECT_FALSE(escapeArmed) << "the callback was not called";
  EXPECT_EQ(result, escape.cancels ? PTHREAD_CANCELED : reinterpret_cast<void*>(1));
  binary_image_cache_set_add_callback(nullptr);
  binary_image_cache_set_remove_callback(nullptr);
  if (plugin != nullptr) ::dlclose(plugin);
  EXPECT_EQ(retiredAfterRestart(), 0u) << "a section was left open";
}

INSTANTIATE_TEST_SUITE_P(Escapes, BinaryImageCacheEscapeTest,
                         ::testing::Values(CallbackEscape{"AddThrows", false, false},
                                           CallbackEscape{"RemoveThrows", true, false},
                                           CallbackEscape{"AddCancelsItsThread", false, true},
                                           CallbackEscape{"RemoveCancelsItsThread", true, true}),
                         [](const ::testing::TestParamInfo<CallbackEscape>& info) {
                           return info.param.what;
                         });

// A callback that throws at every call still hears every record of the
// delivery it threw in, and every later delivery; the call that delivered
// passes the first exception on once it is done.
std::atomic<int> throwingCalls{0};

void throwAlways(const RurereCrashBinaryImage*) {
  ++throwingCalls;
  throw std::runtime_error("the callback gives up");
}

void* loadPlugin(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << ::dlerror();
  return handle;
}

TEST_F(BinaryImageCacheTest, ACallbackThatThrowsStillHearsEveryRecordAndLaterDeliveries) {
  binary_image_cache_set_remove_callback(throwAlways);
  throwingCalls = 0;
  EXPECT_THROW(binary_image_cache_set_add_callback(throwAlways), std::runtime_error);
  EXPECT_EQ(throwingCalls, static_cast<int>(dyld_image_count()))
      << "the replay of the cached images";

  void* first = loadPlugin(RURERE_CRASH_TEST_PLUGIN);
  void* second = loadPlugin(RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  throwingCalls = 0;
  EXPECT_THROW(binary_image_cache_refresh(), std::runtime_error);
  EXPECT_EQ(throwingCalls, 2) << "the adds of one refresh";

  ASSERT_EQ(::dlclose(first), 0);
  ASSERT_EQ(::dlclose(second), 0);
  throwingCalls = 0;
  EXPECT_THROW(binary_image_cache_refresh(), std::runtime_error);
  EXPECT_EQ(throwingCalls, 2) << "the removes of one refresh";

  first = loadPlugin(RURERE_CRASH_TEST_PLUGIN);
  ASSERT_NE(first, nullptr);
  throwingCalls = 0;
  EXPECT_THROW(binary_image_cache_refresh(), std::runtime_error);
  EXPECT_EQ(throwingCalls, 1) << "a later refresh";
  EXPECT_NE(dyld_image_named("rurere_crash_test_plugin", false), UINT32_MAX);
  ::dlclose(first);
}

// The loader wrappers return what the loader returned, whatever the
// callbacks they call do.
TEST_F(BinaryImageCacheTest, TheLoaderWrappersReturnWhatTheLoaderReturnedWhenACallbackThrows) {
  binary_image_cache_set_remove_callback(throwAlways);
  EXPECT_THROW(binary_image_cache_set_add_callback(throwAlways), std::runtime_error);

  throwingCalls = 0;
  void* handle = nullptr;
  EXPECT_NO_THROW(handle = rurerecrash_dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL));
  EXPECT_EQ(throwingCalls, 1);
  void* loaded = ::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(handle, loaded);
  ::dlclose(loaded);
  if (handle == nullptr) handle = loaded;  // the reference the lost handle holds

  throwingCalls = 0;
  int result = -1;
  EXPECT_NO_THROW(result = rurerecrash_dlclose(handle));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(throwingCalls, 1);
  EXPECT_EQ(::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// In a child: on the recorder's own refresh thread, an exception that
// escaped would end the program.
TEST(BinaryImageCacheThreadTest, TheRecordersRefreshThreadOutlivesACallbackThatThrows) {
  pexamo::test::CommandOptions options;
  options.timeout = std::chrono::seconds(120);
  const auto result = pexamo::test::runCommand(
      {RURERE_CRASH_IMAGE_CALLBACK_CHILD, RURERE_CRASH_TEST_PLUGIN}, {}, options);
  EXPECT_TRUE(result.status().succeeded()) << result.status().describe() << "\n"
                                           << result.stdoutText << result.stderrText;
}

// A child of fork() has one thread: the sections of the parent's other
// threads are none of its own, and must not hold off its frees; its own
// thread's section still does until it ends.
TEST_F(BinaryImageCacheTest, AForkedChildCountsOnlyTheSectionsOfItsOwnThread) {
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::thread reader([&inside, &leave] {
    const BinaryImageCacheReadScope section;
    inside = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const unsigned own = binary_image_cache_read_begin();
  const pid_t child = ::fork();
  if (child == 0) {
    // 1: the own section did not hold the records; 2: they were not freed
    // once it ended.
    int result = 0;
    binary_image_cache_stop();
    binary_image_cache_start();
    binary_image_cache_refresh();
    if (binary_image_cache_record_counts().retired == 0) result |= 1;
    binary_image_cache_read_end(own);
    binary_image_cache_refresh();
    binary_image_cache_refresh();
    if (binary_image_cache_record_counts().retired != 0) result |= 2;
    ::_exit(result);
  }
  binary_image_cache_read_end(own);
  leave = true;
  reader.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the child's own section held nothing; 2: another thread's section held its records";
}

// Loads the test plugin, lets the cache list it and unloads it: the next
// refresh finds it gone and calls back its remove.
void unloadAPluginTheCacheSaw() {
  void* plugin = ::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << ::dlerror();
  binary_image_cache_refresh();
  ASSERT_EQ(::dlclose(plugin), 0);
}

// A fork while another thread is calling back: in the child, where that
// thread does not exist, the cache still learns of loads and calls back.
std::atomic<bool> parentInCallback{false};
std::atomic<bool> parentMayLeave{false};

TEST_F(BinaryImageCacheTest, AForkedChildRefreshesWhileTheParentWasCallingBack) {
  ASSERT_NO_FATAL_FAILURE(unloadAPluginTheCacheSaw());
  parentInCallback = false;
  parentMayLeave = false;
  binary_image_cache_set_remove_callback([](const RurereCrashBinaryImage*) {
    parentInCallback = true;
    for (int waited = 0; !parentMayLeave && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread caller([] { binary_image_cache_refresh(); });
  while (!parentInCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t child = ::fork();
  if (child == 0) {
    static int added = 0;
    binary_image_cache_set_remove_callback(nullptr);
    binary_image_cache_set_add_callback([](const RurereCrashBinaryImage*) { ++added; });
    added = 0;
    void* other = ::dlopen(RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, RTLD_NOW | RTLD_LOCAL);
    binary_image_cache_refresh();
    const bool listed =
        dyld_image_named("rurere_crash_plugin_without_build_id", false) != UINT32_MAX;
    ::_exit(other != nullptr && listed && added == 1 ? 0 : 1);
  }
  // The child either ends or, were it stuck on the lock of the parent's
  // delivery, is stopped after a while.
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; child > 0 && waited < 200 && ended == 0; ++waited) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (child > 0 && ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  parentMayLeave = true;
  caller.join();
  binary_image_cache_set_remove_callback(nullptr);
  ASSERT_GT(child, 0);
  EXPECT_NE(ended, 0) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two refreshes on two threads, the first still calling back for what it
// found when the second finds more: the callbacks come in the order the
// changes were found, so that a list kept from them (the SDK's) is never
// told of an image's load after its unload, nor of an unload after the
// load of what took its place.
std::mutex orderMutex;
std::vector<std::string> orderSeen;
std::atomic<bool> firstInCallback{false};
std::atomic<bool> addCalledBack{false};

TEST_F(BinaryImageCacheTest, CallbacksComeInTheOrderTheChangesWereFound) {
  ASSERT_NO_FATAL_FAILURE(unloadAPluginTheCacheSaw());
  firstInCallback = false;
  binary_image_cache_set_remove_callback([](const RurereCrashBinaryImage* image) {
    firstInCallback = true;
    // Until the other thread's refresh has found its change and either
    // waits for this delivery to end or, were nothing to hold it, has
    // called back already.
    while (binary_image_cache_record_counts().deliveriesWaiting == 0 && !addCalledBack) {
      std::this_thread::yield();
    }
    const std::lock_guard lock(orderMutex);
    orderSeen.push_back(std::string("removed ") + image->name);
  });
  binary_image_cache_set_add_callback([](const RurereCrashBinaryImage* image) {
    addCalledBack = true;
    const std::lock_guard lock(orderMutex);
    orderSeen.push_back(std::string("added ") + image->name);
  });
  orderSeen.clear();  // the add callback's replay of the cached images
  addCalledBack = false;
  std::thread finder([] { binary_image_cache_refresh(); });
  while (!firstInCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  void* second = ::dlopen(RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, RTLD_NOW | RTLD_LOCAL);
  binary_image_cache_refresh();
  finder.join();
  ASSERT_NE(second, nullptr) << ::dlerror();
  binary_image_cache_set_add_callback(nullptr);
  binary_image_cache_set_remove_callback(nullptr);
  ASSERT_EQ(orderSeen.size(), 2u);
  EXPECT_EQ(orderSeen[0].rfind("removed ", 0), 0u) << orderSeen[0];
  EXPECT_NE(orderSeen[0].find("rurere_crash_test_plugin"), std::string::npos) << orderSeen[0];
  EXPECT_EQ(orderSeen[1].rfind("added ", 0), 0u) << orderSeen[1];
  ::dlclose(second);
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
// child died of a fault within seconds), and names the function whenever
// it is named at all (the child counts the names it checked).
TEST(BinaryImageCacheChurnTest, ALibraryUnloadedWhileTheCacheLooksIsNeverReadAfterward) {
  pexamo::test::expectChurnChildRunsClean(
      {RURERE_CRASH_IMAGE_CHURN_CHILD, RURERE_CRASH_LARGE_PLUGIN, "10"},
      {"loads", "refreshes", "named"});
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
