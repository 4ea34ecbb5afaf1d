// What a crash report makes of the image cache's records when they no longer
// match what is mapped, or when nothing can be checked:
//
// - the same build of a plugin, loaded again from another path at the same
//   place after the cache last looked: the report lists the file loaded
//   now, not the earlier path (the build id alone does not tell them
//   apart);
// - a crash where the safe copy can be made neither directly (a seccomp
//   filter refuses process_vm_readv) nor through a pipe (no descriptors
//   left): the plugin the cache knows is still listed, by its path, without
//   a build id nothing confirmed.
//
// A child installs the recorder, stops the thread that refreshes the image
// cache, lets the cache look at the plugin through the dlopen wrapper, sets
// the scene and stores through a null pointer inside the plugin.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"
#include "tests/support/built_file.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/child_reports.h"
#include "tests/telemetry/rurere_crash/child_sanitizer.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"

// Named, as the test sources are compiled together.
namespace image_records_report {
namespace {

using nlohmann::json;
using rurere::RurereCrash;

constexpr const char* kDirectoryVariable = "RURERE_CRASH_IMAGE_RECORDS_TEST_DIR";
// The child's exit code when the system offers no seccomp filters.
constexpr int kNoSeccomp = 42;

using Store = void (*)(volatile int*, int);

std::string firstPath(const std::string& directory) {
  return directory + "/first/libsame.so";
}
std::string secondPath(const std::string& directory) {
  return directory + "/second/libsame.so";
}

void copyPlugin(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(RURERE_CRASH_TEST_PLUGIN, path,
                             std::filesystem::copy_options::overwrite_existing);
}

void installRecorder(RurereCrash& facade) {
  facade.setIntrospectMemory(false);
  if (!facade.install()) std::_Exit(3);
  // No look at the loaded images from here on but those asked for.
  rurerecrashccd_close();
}

// The plugin from the first path, seen by the cache and unloaded; the same
// file from the second path loaded behind the cache's back, and crashed in.
[[noreturn]] void reloadFromAnotherPathAndCrash(const std::string& directory) {
  RurereCrash facade(directory);
  installRecorder(facade);
  void* first = rurerecrash_dlopen(firstPath(directory).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (first == nullptr) std::_Exit(4);
  const Mapping firstPlace = mappingOf(::dlsym(first, "rurere_crash_test_plugin_store"));
  if (::dlclose(first) != 0) std::_Exit(5);
  void* second = ::dlopen(secondPath(directory).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (second == nullptr) std::_Exit(6);
  const auto store = reinterpret_cast<Store>(::dlsym(second, "rurere_crash_test_plugin_store"));
  if (store == nullptr) std::_Exit(7);
  const Mapping place = mappingOf(reinterpret_cast<const void*>(store));
  std::ofstream(directory + "/places")
      << firstPlace.start << ' ' << place.start << ' ' << place.end << '\n';
  store(pexamo::test::nullTarget(), 7);
  std::_Exit(0);
}

// Refuses process_vm_readv with EPERM in every thread of the process.
bool refuseDirectReads() {
  sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
#if defined(__x86_64__)
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
#elif defined(__aarch64__)
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
#endif
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Opens descriptors until none is left, then frees `spare` of them.
void exhaustDescriptors(int spare) {
  int last[8] = {};
  int opened = 0;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    last[opened++ % 8] = fd;
  }
  for (int i = 0; i < spare && i < opened && i < 8; ++i) ::close(last[(opened - 1 - i) % 8]);
}

// The plugin seen by the cache; then no safe copy can be made, and the
// child crashes inside the plugin.
[[noreturn]] void crashWhereNothingCanBeCopied(const std::string& directory, int spare) {
  RurereCrash facade(directory);
  installRecorder(facade);
  void* plugin = rurerecrash_dlopen(firstPath(directory).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) std::_Exit(4);
  const auto store = reinterpret_cast<Store>(::dlsym(plugin, "rurere_crash_test_plugin_store"));
  if (store == nullptr) std::_Exit(7);
  const Mapping place = mappingOf(reinterpret_cast<const void*>(store));
  std::ofstream(directory + "/places") << 0 << ' ' << place.start << ' ' << place.end << '\n';
  if (!refuseDirectReads()) {
    std::ofstream(directory + "/no-seccomp");
    std::_Exit(kNoSeccomp);
  }
  exhaustDescriptors(spare);
  store(pexamo::test::nullTarget(), 7);
  std::_Exit(0);
}


struct Places {
  std::uintptr_t earlier = 0;
  Mapping crashed;
};

Places placesIn(const std::string& directory) {
  Places places;
  std::ifstream file(directory + "/places");
  file >> places.earlier >> places.crashed.start >> places.crashed.end;
  return places;
}

// The one report the child left.
json reportIn(const std::string& directory) {
  report_store_initialize(
      RurereCrash::getBundleName().c_str(),
      (directory + "/RurereCrash/" + RurereCrash::getBundleName() + "/Reports").c_str());
  RurereCrash facade(directory);
  const auto reports = facade.allReports();
  if (reports.size() != 1) {
    ADD_FAILURE() << reports.size() << " reports";
    return json();
  }
  return reports[0].toJSON();
}

// The images the report lists over the address.
std::vector<json> imagesOver(const json& report, std::uint64_t address) {
  std::vector<json> over;
  for (const auto& image : report["binary_images"]) {
    const std::uint64_t start = image["image_addr"];
    const std::uint64_t size = image["image_size"];
    if (address >= start && address - start < size) over.push_back(image);
  }
  return over;
}

std::uint64_t crashAddress(const json& report) {
  for (const auto& thread : report["crash"]["threads"]) {
    if (!thread.value("crashed", false)) continue;
    const auto& frames = thread["backtrace"]["contents"];
    if (!frames.empty()) return frames[0]["instruction_addr"];
  }
  return 0;
}

TEST(ImageRecordsReportTest, TheSameBuildLoadedFromAnotherPathInItsPlaceIsListedByTheNewPath) {
  SharedCrashDirectory directory(kDirectoryVariable);
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  copyPlugin(firstPath(directory.path()));
  copyPlugin(secondPath(directory.path()));
  EXPECT_EXIT(reloadFromAnotherPathAndCrash(directory.path()), testing::KilledBySignal(SIGSEGV),
              "");
  const Places places = placesIn(directory.path());
  ASSERT_NE(places.crashed.start, 0u) << "the child did not reach the crash";
  if (places.crashed.start != places.earlier) {
    GTEST_SKIP() << "the loader put the second copy elsewhere: the case does not arise";
  }
  const json report = reportIn(directory.path());
  const std::uint64_t pc = crashAddress(report);
  ASSERT_TRUE(pc >= places.crashed.start && pc < places.crashed.end)
      << "the crash is not inside the plugin";
  const auto over = imagesOver(report, pc);
  ASSERT_EQ(over.size(), 1u) << report["binary_images"].dump(1);
  EXPECT_EQ(over[0]["name"], secondPath(directory.path())) << over[0].dump();
  EXPECT_EQ(uuidOf(over[0]), uuidOfFile(RURERE_CRASH_TEST_PLUGIN));
  for (const auto& image : report["binary_images"]) {
    EXPECT_NE(image["name"], firstPath(directory.path())) << "the earlier path is listed";
  }
}

TEST(ImageRecordsReportTest, WhereNothingCanBeCopiedTheCachedImagesAreListedWithoutBuildIDs) {
  SharedCrashDirectory directory(kDirectoryVariable);
  const ChildLeavesFaultsToTheRecorder threadSanitizer;
  copyPlugin(firstPath(directory.path()));
  EXPECT_EXIT(
      crashWhereNothingCanBeCopied(directory.path(), 1),
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp);
      },
      "");
  const Places places = placesIn(directory.path());
  ASSERT_NE(places.crashed.start, 0u) << "the child did not reach the crash";
  if (std::filesystem::exists(directory.path() + "/no-seccomp")) {
    GTEST_SKIP() << "no seccomp filters here";
  }
  const json report = reportIn(directory.path());
  const std::uint64_t pc = crashAddress(report);
  ASSERT_TRUE(pc >= places.crashed.start && pc < places.crashed.end)
      << "the crash is not inside the plugin";
  const auto over = imagesOver(report, pc);
  ASSERT_EQ(over.size(), 1u) << report["binary_images"].dump(1);
  EXPECT_EQ(over[0]["name"], firstPath(directory.path())) << over[0].dump();
  EXPECT_EQ(uuidOf(over[0]), "") << "a build id nothing could check";
}

}  // namespace
}  // namespace image_records_report
