// What a crash report lists of the loaded images, when a plugin was loaded
// or replaced after the image cache last looked and crashed in at once: the
// image that holds the crashing frame is listed over it, as the file that
// was loaded, with that file's build id (or without one), never as the
// build that was there before. And what the SDK makes of that report (its
// event's debug images) carries the same.
//
// A child installs the recorder through the facade, stops the thread that
// refreshes the image cache (so nothing looks after that), loads the plugin
// with the loader's own dlopen, and stores through a null pointer inside it.
// In one case another thread loads and unloads a library throughout, so
// that the crash may stop it inside the loader. The crashing frame is named
// after the plugin's file and its function, though the cache never saw it.
//
// Two programs of their own (image_list_program.cpp) crash in a plugin
// loaded after the cache's last look: one that loaded more images than the
// list holds (the plugin is listed all the same, and the report says the
// list was cut), and one that takes the address of _r_debug itself and
// loads the plugin into a link namespace of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/crash/crash_report_converter.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/loader_images.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"
#include "tests/support/built_file.h"
#include "tests/support/fault.h"
#include "tests/support/process.h"
#include "tests/telemetry/rurere_crash/child_reports.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

// Named, as the test sources are compiled together.
namespace report_images {
namespace {

using nlohmann::json;
using platform::Value;
using rurere::RurereCrash;

constexpr const char* kDirectoryVariable = "RURERE_CRASH_REPORT_IMAGES_TEST_DIR";

struct LateLoadCase {
  const char* name;
  // The build loaded first (the cache looks at it) and unloaded; null for
  // none.
  const char* earlier;
  // The build loaded after the last look and crashed in, from the same path.
  const char* crashed;
  const char* storeFunction;
  // Whether the crashed build must land where the earlier one was.
  bool inPlace;
  // Whether another thread loads and unloads a library meanwhile, so that
  // the crash may stop it with the loader's lists half changed.
  bool churn = false;
};

void PrintTo(const LateLoadCase& test, std::ostream* out) {
  *out << test.name;
}

// Writes a build to the path as a new file renamed over the old one, as a
// build or an installer replaces a library.
void installFile(const char* build, const std::string& path) {
  const std::string temporary = path + ".new";
  std::filesystem::copy_file(build, temporary, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(temporary, path);
}

std::string pluginPath(const std::string& directory) {
  return directory + "/libplugin.so";
}

[[noreturn]] void loadLateAndCrash(const LateLoadCase& test, const std::string& directory) {
  RurereCrash facade(directory);
  facade.setIntrospectMemory(false);
  if (!facade.install()) std::_Exit(3);
  // No look at the loaded images from here on but the one asked for below.
  rurerecrashccd_close();
  const std::string path = pluginPath(directory);
  std::uintptr_t earlierPlace = 0;
  const auto loadEarlierAndClose = [&] {
    installFile(test.earlier, path);
    void* earlier = rurerecrash_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (earlier == nullptr) std::_Exit(4);
    earlierPlace = mappingOf(::dlsym(earlier, "rurere_rebuilt_plugin_store")).start;
    if (::dlclose(earlier) != 0) std::_Exit(5);
  };
  if (test.earlier != nullptr) loadEarlierAndClose();
  if (test.churn) {
    std::thread([] {
      for (;;) {
        if (void* other = ::dlopen(RURERE_CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
          ::dlclose(other);
        }
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto loadCrashed = [&] {
    installFile(test.crashed, path);
    void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) std::_Exit(6);
    return loaded;
  };
  void* plugin = loadCrashed();
  // The loader puts the rebuilt plugin where the earlier build was only
  // while nothing else of the process (an allocator, a thread's stack) took
  // that place in between, which happens about once in thirty: the case
  // that needs it tries again, a few times at most.
  for (int attempt = 0; test.inPlace && attempt < 20 &&
                        mappingOf(::dlsym(plugin, "rurere_rebuilt_plugin_store")).start != earlierPlace;
       ++attempt) {
    if (::dlclose(plugin) != 0) std::_Exit(5);
    loadEarlierAndClose();
    plugin = loadCrashed();
  }
  const auto store =
      reinterpret_cast<void (*)(volatile int*, int)>(::dlsym(plugin, test.storeFunction));
  if (store == nullptr) std::_Exit(7);
  const Mapping mapping = mappingOf(reinterpret_cast<const void*>(store));
  std::ofstream(directory + "/places")
      << earlierPlace << ' ' << mapping.start << ' ' << mapping.end << '\n';
  store(pexamo::test::nullTarget(), 7);
  std::_Exit(0);
}


const json* crashedThreadOf(const json& report) {
  for (const auto& thread : report["crash"]["threads"]) {
    if (thread.value("crashed", false)) return &thread;
  }
  return nullptr;
}

class ReportImagesTest : public testing::TestWithParam<LateLoadCase> {};

TEST_P(ReportImagesTest, TheImageOfTheCrashingFrameIsTheFileLoaded) {
  const LateLoadCase& test = GetParam();
  SharedCrashDirectory directory(kDirectoryVariable);
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  EXPECT_EXIT(loadLateAndCrash(test, directory.path()), testing::KilledBySignal(SIGSEGV), "");

  std::ifstream placesFile(directory.path() + "/places");
  std::uintptr_t earlierPlace = 0;
  Mapping crashedPlace;
  ASSERT_TRUE(placesFile >> earlierPlace >> crashedPlace.start >> crashedPlace.end)
      << "the child did not reach the crash";
  if (test.inPlace) {
    ASSERT_EQ(crashedPlace.start, earlierPlace)
        << "the loader put the second build elsewhere: the case does not arise";
  }
  const std::string path = pluginPath(directory.path());
  const std::string expectedUuid = uuidOfFile(test.crashed);
  const std::string earlierUuid = test.earlier != nullptr ? uuidOfFile(test.earlier) : "";

  report_store_initialize(
      RurereCrash::getBundleName().c_str(),
      (directory.path() + "/RurereCrash/" + RurereCrash::getBundleName() + "/Reports").c_str());
  RurereCrash facade(directory.path());
  const auto reports = facade.allReports();
  ASSERT_EQ(reports.size(), 1u);
  const json report = reports[0].toJSON();
  const json* thread = crashedThreadOf(report);
  ASSERT_NE(thread, nullptr) << report["crash"].dump(2);
  ASSERT_FALSE((*thread)["backtrace"]["contents"].empty());
  const json& frame = (*thread)["backtrace"]["contents"][0];
  const std::uint64_t pc = frame["instruction_addr"];
  ASSERT_TRUE(pc >= crashedPlace.start && pc < crashedPlace.end)
      << "the crash is not inside the plugin";
  // The frame is named after the file loaded and its function, though the
  // cache never saw that file.
  EXPECT_EQ(frame.value("object_name", ""), "libplugin.so") << frame.dump();
  EXPECT_EQ(frame.value("object_addr", std::uint64_t{0}), crashedPlace.start) << frame.dump();
  EXPECT_EQ(frame.value("symbol_name", ""), test.storeFunction) << frame.dump();

  // The list: exactly one image over the crashing frame, the plugin, with
  // the loaded file's id; the plugin once; nothing with the earlier build's.
  int over = 0;
  int named = 0;
  std::uint64_t listedAddress = 0;
  for (const auto& image : report["binary_images"]) {
    const std::uint64_t start = image["image_addr"];
    const std::uint64_t size = image["image_size"];
    const std::string name = image["name"];
    if (name == path) ++named;
    if (!earlierUuid.empty() && earlierUuid != expectedUuid) {
      EXPECT_NE(uuidOf(image), earlierUuid) << "the earlier build is listed: " << name;
    }
    if (pc < start || pc - start >= size) continue;
    ++over;
    listedAddress = start;
    EXPECT_EQ(name, path);
    EXPECT_EQ(uuidOf(image), expectedUuid) << image.dump();
    EXPECT_EQ(start, crashedPlace.start);
  }
  EXPECT_EQ(over, 1) << report["binary_images"].dump(1);
  EXPECT_EQ(named, 1) << report["binary_images"].dump(1);

  // What the SDK sends: the event's innermost frame lies in the plugin, and
  // its debug images list the plugin once, with the same id.
  const rurere::RurereCrashReportConverter converter(reports[0], rurere::RurereInAppLogic({}, {}));
  const auto event = converter.convertReportToEvent();
  ASSERT_NE(event, nullptr);
  const auto crashed = converter.crashedThread();
  ASSERT_NE(crashed, nullptr);
  ASSERT_NE(crashed->stacktrace, nullptr);
  ASSERT_FALSE(crashed->stacktrace->frames.empty());
  EXPECT_EQ(crashed->stacktrace->frames.back()->package, path);
  EXPECT_EQ(crashed->stacktrace->frames.back()->function.value_or(""), test.storeFunction);
  ASSERT_TRUE(event->debugMeta.has_value());
  int sent = 0;
  for (const auto& image : *event->debugMeta) {
    if (image->codeFile != path) continue;
    ++sent;
    EXPECT_EQ(plainUuid(image->debugID.value_or("")), expectedUuid);
    char address[32];
    std::snprintf(address, sizeof address, "0x%016llx",
                  static_cast<unsigned long long>(listedAddress));
    EXPECT_EQ(image->imageAddress.value_or(""), address);
  }
  EXPECT_EQ(sent, 1);
}

const LateLoadCase kLateLoads[] = {
    {"LoadedAfterTheLastLook", nullptr, RURERE_CRASH_REBUILT_PLUGIN_1,
     "rurere_rebuilt_plugin_store", false},
    {"RebuiltAndLoadedAgainInItsPlace", RURERE_CRASH_REBUILT_PLUGIN_1,
     RURERE_CRASH_REBUILT_PLUGIN_2, "rurere_rebuilt_plugin_store", true},
    {"ReplacedByABuildWithoutId", RURERE_CRASH_REBUILT_PLUGIN_1,
     RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, "rurere_crash_test_plugin_store", false},
    {"LoadedAfterTheLastLookWhileAnotherThreadLoads", nullptr, RURERE_CRASH_REBUILT_PLUGIN_2,
     "rurere_rebuilt_plugin_store", false, true},
};

INSTANTIATE_TEST_SUITE_P(LateLoads, ReportImagesTest, testing::ValuesIn(kLateLoads),
                         [](const testing::TestParamInfo<LateLoadCase>& info) {
                           return std::string(info.param.name);
                         });

// What a program that crashed in the listed plugin (image_list_program.cpp)
// left: its report, where the plugin lay, and what it printed.
struct ListedCrash {
  std::string plugin;
  json report;
  Mapping place;
  pexamo::test::CommandResult result;
};

ListedCrash crashInListedPlugin(const std::vector<std::string>& arguments,
                                const std::string& directory, const std::string& plugin) {
  ListedCrash crash;
  crash.plugin = plugin;
  std::vector<std::string> command = {RURERE_CRASH_IMAGE_LIST_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  crash.result = pexamo::test::runCommand(command, {}, crashChildOptions());
  std::ifstream places(directory + "/places");
  places >> crash.place.start >> crash.place.end;
  crash.report = onlyReport(directory);
  return crash;
}

// The crashing frame lies in the plugin; the list holds exactly one image
// over it, the plugin's file with its build id; the frame carries the
// file's name and the function's. Returns how many frames the crashed
// thread shows.
std::size_t expectPluginListedAndNamed(const ListedCrash& crash) {
  const std::string output = crash.result.stdoutText + crash.result.stderrText;
  EXPECT_EQ(crash.result.signal, SIGSEGV) << output;
  EXPECT_NE(crash.place.start, 0u) << "the program did not reach the crash: " << output;
  if (!crash.report.is_object()) {
    ADD_FAILURE() << "exactly one report that parses: " << output;
    return 0;
  }
  const json* thread = crashedThread(crash.report);
  if (thread == nullptr || (*thread)["backtrace"]["contents"].empty()) {
    ADD_FAILURE() << crash.report["crash"].dump(1);
    return 0;
  }
  const json& frames = (*thread)["backtrace"]["contents"];
  const json& frame = frames[0];
  const std::uint64_t pc = frame["instruction_addr"];
  EXPECT_TRUE(pc >= crash.place.start && pc < crash.place.end)
      << "the crash is not inside the plugin: " << frame.dump();
  int over = 0;
  for (const auto& image : crash.report["binary_images"]) {
    const std::uint64_t start = image["image_addr"];
    const std::uint64_t size = image["image_size"];
    if (pc < start || pc - start >= size) continue;
    ++over;
    EXPECT_EQ(image["name"], crash.plugin) << image.dump();
    EXPECT_EQ(uuidOf(image), uuidOfFile(crash.plugin)) << image.dump();
    EXPECT_EQ(start, crash.place.start) << image.dump();
  }
  EXPECT_EQ(over, 1) << "images over the crashing frame";
  EXPECT_EQ(frame.value("object_name", ""), std::filesystem::path(crash.plugin).filename().string())
      << frame.dump();
  EXPECT_EQ(frame.value("object_addr", std::uint64_t{0}), crash.place.start) << frame.dump();
  EXPECT_EQ(frame.value("symbol_name", ""), "rurere_listed_plugin_store") << frame.dump();
  return frames.size();
}

TEST(ReportImageListTest, AFullListStillHoldsTheCrashingFramesImageAndSaysItWasCut) {
#if defined(PEXAMO_TSAN)
  // The thread sanitizer's runtime rereads the whole module list at every
  // dlopen: thousands of loads take minutes there.
  GTEST_SKIP() << "thousands of dlopen calls under ThreadSanitizer";
#endif
  // More images than the list holds, all seen by the cache: its records
  // alone would fill the list before the loader's chain is read.
  constexpr int kFillers = RurereCrashLoaderImagesScratch::kMaxListed + 16;
  const TempDir directory;
  const ListedCrash crash =
      crashInListedPlugin({"fill", directory.path(), RURERE_CRASH_FILLER_PLUGIN,
                           std::to_string(kFillers), RURERE_CRASH_LISTED_PLUGIN},
                          directory.path(), RURERE_CRASH_LISTED_PLUGIN);
  const std::size_t frames = expectPluginListedAndNamed(crash);
  ASSERT_TRUE(crash.report.is_object());
  EXPECT_EQ(crash.report.value("binary_images_truncated", false), true);
  // The bound, and beyond it only images that hold a crashing frame.
  const std::size_t listed = crash.report["binary_images"].size();
  EXPECT_GT(listed, static_cast<std::size_t>(RurereCrashLoaderImagesScratch::kMaxListed));
  EXPECT_LE(listed, RurereCrashLoaderImagesScratch::kMaxListed + frames);
}

// The crashed plugin's symbols are found through either kind of hash table
// it may carry.
class ListThatFitsTest : public testing::TestWithParam<const char*> {};

TEST_P(ListThatFitsTest, IsNotMarkedCut) {
  const TempDir directory;
  const ListedCrash crash =
      crashInListedPlugin({"fill", directory.path(), RURERE_CRASH_FILLER_PLUGIN, "8", GetParam()},
                          directory.path(), GetParam());
  expectPluginListedAndNamed(crash);
  ASSERT_TRUE(crash.report.is_object());
  ASSERT_TRUE(crash.report.contains("binary_images_truncated"));
  EXPECT_EQ(crash.report["binary_images_truncated"], false);
  int fillers = 0;
  for (const auto& image : crash.report["binary_images"]) {
    if (image.value("name", "").find("/fillers/libfiller") != std::string::npos) ++fillers;
  }
  EXPECT_EQ(fillers, 8);
}

INSTANTIATE_TEST_SUITE_P(HashTables, ListThatFitsTest,
                         testing::Values(RURERE_CRASH_LISTED_PLUGIN,
                                         RURERE_CRASH_LISTED_SYSV_PLUGIN),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Gnu" : "Sysv");
                         });

TEST(ReportImageListTest, APluginInANamespaceOfItsOwnIsListedWhereTheProgramCopiedTheRendezvous) {
  const TempDir directory;
  const ListedCrash crash =
      crashInListedPlugin({"namespace", directory.path(), RURERE_CRASH_LISTED_PLUGIN},
                          directory.path(), RURERE_CRASH_LISTED_PLUGIN);
  int copy = -1;
  int copyVersion = -1;
  int liveVersion = -1;
  ASSERT_EQ(std::sscanf(crash.result.stdoutText.c_str(), "copy=%d copy_version=%d live_version=%d",
                        &copy, &copyVersion, &liveVersion),
            3)
      << crash.result.stdoutText << crash.result.stderrText;
  // The case arises: the program's name for the structure is a stale copy,
  // while the loader's own knows the second namespace.
  ASSERT_EQ(copy, 1) << "the program holds no copy of the loader's structure";
  EXPECT_EQ(copyVersion, 1);
  EXPECT_GE(liveVersion, 2);
  expectPluginListedAndNamed(crash);
}

}  // namespace
}  // namespace report_images
