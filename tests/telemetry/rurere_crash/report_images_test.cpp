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
// that the crash may stop it inside the loader.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "telemetry/rurere/crash/crash_report_converter.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"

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

// Where the loader mapped the image that holds the address: [start, end).
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

Mapping mappingOf(const void* inside) {
  dl_find_object object{};
  if (::_dl_find_object(const_cast<void*>(inside), &object) != 0) return {};
  return {reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
          reinterpret_cast<std::uintptr_t>(object.dlfo_map_end)};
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
  if (test.earlier != nullptr) {
    installFile(test.earlier, path);
    void* earlier = rurerecrash_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (earlier == nullptr) std::_Exit(4);
    earlierPlace = mappingOf(::dlsym(earlier, "rurere_rebuilt_plugin_store")).start;
    if (::dlclose(earlier) != 0) std::_Exit(5);
  }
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
  installFile(test.crashed, path);
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) std::_Exit(6);
  const auto store =
      reinterpret_cast<void (*)(volatile int*, int)>(::dlsym(plugin, test.storeFunction));
  if (store == nullptr) std::_Exit(7);
  const Mapping mapping = mappingOf(reinterpret_cast<const void*>(store));
  std::ofstream(directory + "/places")
      << earlierPlace << ' ' << mapping.start << ' ' << mapping.end << '\n';
  store(pexamo::test::nullTarget(), 7);
  std::_Exit(0);
}

// The build id of a file as the report's uuid carries it: its first 16
// bytes in lower-case hex; empty when the file has none.
std::string uuidOfFile(const std::string& path) {
  const std::string notes = runProgram({"readelf", "-n", path});
  std::smatch match;
  static const std::regex pattern("Build ID: ([0-9a-f]+)");
  if (!std::regex_search(notes, match, pattern)) return "";
  return match[1].str().substr(0, 32);
}

// A uuid as written (8-4-4-4-12, any case) in the form above; empty for none.
std::string plainUuid(const std::string& uuid) {
  std::string text;
  for (const unsigned char c : uuid) {
    if (c != '-') text += static_cast<char>(std::tolower(c));
  }
  return text;
}

// A listed image's uuid in that form; empty when it has none.
std::string uuidOf(const json& image) {
  const auto uuid = image.find("uuid");
  return uuid != image.end() && uuid->is_string() ? plainUuid(uuid->get<std::string>()) : "";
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
  const std::uint64_t pc = (*thread)["backtrace"]["contents"][0]["instruction_addr"];
  ASSERT_TRUE(pc >= crashedPlace.start && pc < crashedPlace.end)
      << "the crash is not inside the plugin";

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

}  // namespace
}  // namespace report_images
