// A library rebuilt and loaded again in its predecessor's place: the loader
// maps it into the same hole, the link map may come back from the same heap
// block, and a frame header that starts a page keeps its address. What the
// walker kept of the first build's frames must not be applied to the
// second's: every walk through the new build finds the frames the C
// library's unwinder finds. The builds have frames of different sizes and
// no frame pointers, so that rules of the wrong build lead astray.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"
#include "tests/support/built_file.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"
#include "tests/telemetry/rurere_crash/walk_comparison.h"

namespace {

using Entry = int (*)(int (*)(void*), void*);

}  // namespace

extern "C" __attribute__((noinline, visibility("default"))) int rurere_rebuilt_test_walk(
    void* context) {
  takeBothWalks(static_cast<CursorAndBacktrace*>(context));
  return 1;
}

extern "C" __attribute__((noinline, visibility("default"))) int rurere_rebuilt_test_through(
    Entry outer, CursorAndBacktrace* walks) {
  const int result = outer(rurere_rebuilt_test_walk, walks);
  asm volatile("" ::: "memory");  // no tail call
  return result + 1;
}

namespace {

// The library's two frames, the frame that entered it and the test's
// below: what both walks must agree on at least.
constexpr std::size_t kFramesCompared = 5;

bool walksAgree(Entry outer, std::string* why) {
  CursorAndBacktrace walks;
  rurere_rebuilt_test_through(outer, &walks);
  if (bothWalksAgree(walks, kFramesCompared)) return true;
  *why = describeWalks(walks);
  return false;
}

// Where the loader put the image that holds an address: what a walker that
// keys what it kept by place sees of it. All zero once nothing holds it.
struct Place {
  std::uintptr_t mapStart = 0;
  std::uintptr_t mapEnd = 0;
  std::uintptr_t frameHeader = 0;
  bool operator==(const Place&) const = default;
};

void PrintTo(const Place& place, std::ostream* out) {
  *out << std::hex << "map [0x" << place.mapStart << ", 0x" << place.mapEnd << "), frame header 0x"
       << place.frameHeader;
}

Place placeOf(const void* address) {
  dl_find_object object{};
  if (::_dl_find_object(const_cast<void*>(address), &object) != 0) return {};
  return {reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
          reinterpret_cast<std::uintptr_t>(object.dlfo_map_end),
          reinterpret_cast<std::uintptr_t>(object.dlfo_eh_frame)};
}

// Writes a build to the path as a new file renamed over the old one, as a
// build or an installer replaces a library.
void install(const char* build, const std::string& path) {
  const std::string temporary = path + ".new";
  std::filesystem::copy_file(build, temporary, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(temporary, path);
}

struct Builds {
  const char* what;
  const char* first;
  const char* second;
};

struct RebuiltCase {
  Builds builds;
  bool refreshBetween;  // the image cache looks between the unload and the load
};

void PrintTo(const RebuiltCase& test, std::ostream* out) {
  *out << test.builds.what << (test.refreshBetween ? "_refreshed" : "");
}

const Builds kWithBuildIds{"build_ids", RURERE_CRASH_REBUILT_PLUGIN_ID_1,
                               RURERE_CRASH_REBUILT_PLUGIN_ID_2};
const Builds kWithoutBuildIds{"no_build_ids", RURERE_CRASH_REBUILT_PLUGIN_NOID_1,
                                  RURERE_CRASH_REBUILT_PLUGIN_NOID_2};
const Builds kOneBuildIdSetByHand{"one_build_id_set_by_hand",
                                      RURERE_CRASH_REBUILT_PLUGIN_SAMEID_1,
                                      RURERE_CRASH_REBUILT_PLUGIN_SAMEID_2};

constexpr int kWalks = 20;
constexpr int kAttempts = 5;

class UnwindRebuiltLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    binary_image_cache_start();
    unwind_learn_own_stack();
  }
  void TearDown() override {
    if (library_ != nullptr) ::dlclose(library_);
  }

  Entry load(const std::string& path) {
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      ADD_FAILURE() << ::dlerror();
      return nullptr;
    }
    auto* outer = reinterpret_cast<Entry>(::dlsym(library_, "rurere_rebuilt_plugin_outer"));
    EXPECT_NE(outer, nullptr);
    return outer;
  }

  void unload() {
    const void* outer = ::dlsym(library_, "rurere_rebuilt_plugin_outer");
    ASSERT_EQ(::dlclose(library_), 0);
    library_ = nullptr;
    ASSERT_EQ(placeOf(outer), Place{}) << "the first build stayed loaded";
  }

  // Walks through the first build, replaces it by the second at the same
  // path and place, and counts the walks through the second that agree.
  void walkThroughBothBuilds(const Builds& builds, bool refreshBetween,
                             const std::function<void()>& beforeSecondWalks) {
    // The loader usually puts the second build into the hole the first left,
    // but a mapping made meanwhile by another thread (the sanitizers' own,
    // for one) can take it: then the case does not arise, and it is tried
    // again with a fresh pair.
    std::vector<std::string> elsewhere;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const std::size_t missed = elsewhere.size();
      walkThroughBothBuildsOnce(builds, refreshBetween, beforeSecondWalks, &elsewhere);
      if (elsewhere.size() == missed || testing::Test::HasFatalFailure()) return;
    }
    FAIL() << "the loader never put the second build where the first was, in " << kAttempts
           << " attempts: " << testing::PrintToString(elsewhere);
  }

  // One pair; when the second build lands elsewhere than the first, notes
  // where in `elsewhere` and walks nothing.
  void walkThroughBothBuildsOnce(const Builds& builds, bool refreshBetween,
                                 const std::function<void()>& beforeSecondWalks,
                                 std::vector<std::string>* elsewhere) {
    const TempDir dir;
    const std::string path = dir.path() + "/librebuilt.so";
    install(builds.first, path);
    Entry outer = load(path);
    ASSERT_NE(outer, nullptr);
    const Place first = placeOf(reinterpret_cast<const void*>(outer));
    for (int i = 0; i < kWalks; ++i) {
      std::string why;
      ASSERT_TRUE(walksAgree(outer, &why)) << "first build, walk " << i << ": " << why;
    }
    // Written over the first while it is loaded, as a build does to a
    // running host: between the unload and the load nothing else happens.
    install(builds.second, path);
    unload();
    if (refreshBetween) binary_image_cache_refresh();
    outer = load(path);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(::dlsym(library_, "rurere_rebuilt_plugin_only_in_second_build"), nullptr)
        << "the first build was loaded again";
    // The same mapping and frame header: only what the walker kept about
    // the file, not where it lies, tells the builds apart.
    const Place second = placeOf(reinterpret_cast<const void*>(outer));
    if (second != first) {
      elsewhere->push_back(testing::PrintToString(first) + " then " +
                           testing::PrintToString(second));
      unload();
      return;
    }
    beforeSecondWalks();
    int agreed = 0;
    std::string firstWhy;
    for (int i = 0; i < kWalks; ++i) {
      std::string why;
      if (walksAgree(outer, &why)) {
        ++agreed;
      } else if (firstWhy.empty()) {
        firstWhy = why;
      }
    }
    EXPECT_EQ(agreed, kWalks) << firstWhy;
  }

 private:
  void* library_ = nullptr;
};

class UnwindRebuiltLibraryCaseTest : public UnwindRebuiltLibraryTest,
                                     public testing::WithParamInterface<RebuiltCase> {};

// Builds with their own build ids, and without any, checked entry by entry.
TEST_P(UnwindRebuiltLibraryCaseTest, EveryWalkThroughTheNewBuildFindsItsFrames) {
  walkThroughBothBuilds(GetParam().builds, GetParam().refreshBetween, [] {});
}

INSTANTIATE_TEST_SUITE_P(Builds, UnwindRebuiltLibraryCaseTest,
                         testing::Values(RebuiltCase{kWithBuildIds, false},
                                         RebuiltCase{kWithBuildIds, true},
                                         RebuiltCase{kWithoutBuildIds, false},
                                         RebuiltCase{kWithoutBuildIds, true}),
                         [](const testing::TestParamInfo<RebuiltCase>& info) {
                           std::string name = info.param.builds.what;
                           return name + (info.param.refreshBetween ? "_refreshed" : "");
                         });

// Once the crash handler runs, nothing kept is trusted, not even a build id:
// two builds that carry one id set by hand are told apart by reading afresh.
// The fatal path is entered for good, so in a process of its own.
TEST_F(UnwindRebuiltLibraryTest, TheCrashHandlersWalksTrustNothingKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        walkThroughBothBuilds(kOneBuildIdSetByHand, false, [] {
          ASSERT_EQ(monitor_enter_fatal_path(), monitor_fatal_path_owner);
        });
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// --- Rules kept with a description -----------------------------------------

bool sameRule(const RurereCrashRegisterRule& a, const RurereCrashRegisterRule& b) {
  const auto bytes = [](const RurereCrashRegisterRule& rule) {
    return rule.expression == nullptr
               ? std::vector<std::uint8_t>{}
               : std::vector<std::uint8_t>(rule.expression,
                                           rule.expression + rule.expressionLength);
  };
  return a.kind == b.kind && a.offset == b.offset && bytes(a) == bytes(b);
}

bool sameRules(const RurereCrashFrameRules& a, const RurereCrashFrameRules& b) {
  if (a.cfaRegister != b.cfaRegister || a.cfaOffset != b.cfaOffset ||
      (a.cfaExpression == nullptr) != (b.cfaExpression == nullptr) ||
      !sameRule(a.returnAddress, b.returnAddress)) {
    return false;
  }
  for (int reg = 0; reg < RURERECRASH_DWARF_REGISTERS; ++reg) {
    if (!sameRule(a.registers[reg], b.registers[reg])) return false;
  }
  return true;
}

// Instructions of one function asked in turn, again and again: the rules
// handed out are always those of the instruction asked, as a fresh read of
// the image gives them, though the description is kept and the rules of
// the instruction last asked are kept with it.
TEST(UnwindKeptRulesTest, TheRulesHandedOutAreThoseOfTheInstructionAsked) {
  void* library = ::dlopen(RURERE_CRASH_REBUILT_PLUGIN_ID_2, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto start =
      reinterpret_cast<std::uintptr_t>(::dlsym(library, "rurere_rebuilt_plugin_inner"));
  ASSERT_NE(start, 0u);
  unwind_learn_own_stack();
  dl_find_object object{};
  ASSERT_EQ(::_dl_find_object(reinterpret_cast<void*>(start), &object), 0);
  const auto imageStart = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  const auto imageEnd = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
  RurereCrashFrameCopy freshCopy;
  RurereCrashFrameDescription fresh{};
  ASSERT_TRUE(eh_frame_find_in_image(start, object.dlfo_eh_frame, imageStart, imageEnd, &fresh,
                                     &freshCopy));
  // Every instruction of the function, each a few times over.
  int differentFromTheFirst = 0;
  RurereCrashFrameRules first;
  ASSERT_TRUE(cfa_rules_for(&fresh, fresh.pcBegin, &first));
  for (int round = 0; round < 3; ++round) {
    for (std::uintptr_t pc = fresh.pcBegin; pc < fresh.pcEnd; ++pc) {
      RurereCrashFrameRules expected;
      ASSERT_TRUE(cfa_rules_for(&fresh, pc, &expected));
      for (int ask = 0; ask < 2; ++ask) {
        RurereCrashWalkImages walk{};
        RurereCrashFrameCopy copy;
        RurereCrashFrameDescription description{};
        RurereCrashFrameRules rules;
        ASSERT_TRUE(eh_frame_find_with_rules(pc, &description, &copy, &rules, &walk));
        ASSERT_TRUE(sameRules(rules, expected)) << "at +" << pc - fresh.pcBegin << " ask " << ask;
        // The rules point into the caller's copy, not the kept one.
        for (const auto& rule : rules.registers) {
          if (rule.expression != nullptr) {
            EXPECT_TRUE(rule.expression >= copy.fde &&
                        rule.expression < copy.cie + sizeof copy.cie);
          }
        }
      }
      if (round == 0 && !sameRules(expected, first)) ++differentFromTheFirst;
    }
  }
  EXPECT_GT(differentFromTheFirst, 0) << "the function's rules never change";
  ::dlclose(library);
}

// --- Build ids read through the safe copy ---------------------------------

// The build id readelf reports for a file, as bytes; empty when none.
std::vector<std::uint8_t> buildIdByReadelf(const char* path) {
  const std::string command = std::string("readelf -n '") + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, got);
  }
  ::pclose(pipe);
  const std::string label = "Build ID: ";
  const std::size_t at = output.find(label);
  if (at == std::string::npos) return {};
  std::vector<std::uint8_t> id;
  for (std::size_t i = at + label.size(); i + 1 < output.size() && std::isxdigit(output[i]);
       i += 2) {
    id.push_back(static_cast<std::uint8_t>(std::stoi(output.substr(i, 2), nullptr, 16)));
  }
  return id;
}

std::vector<std::uint8_t> buildIdOfLoaded(const void* inside) {
  dl_find_object object{};
  if (::_dl_find_object(const_cast<void*>(inside), &object) != 0) return {};
  std::uint8_t id[RURERECRASH_WALK_BUILD_ID_BYTES];
  const int length =
      eh_frame_read_build_id(reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
                             reinterpret_cast<std::uintptr_t>(object.dlfo_map_end), id, sizeof id);
  return std::vector<std::uint8_t>(id, id + length);
}

TEST(UnwindBuildIdTest, TheIdReadFromTheLoadedImageIsTheFilesId) {
  const char* const libraries[] = {
      RURERE_CRASH_REBUILT_PLUGIN_ID_1, RURERE_CRASH_REBUILT_PLUGIN_ID_2,
      RURERE_CRASH_REBUILT_PLUGIN_SAMEID_2, RURERE_CRASH_REBUILT_PLUGIN_NOID_1};
  for (const char* path : libraries) {
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto expected = buildIdByReadelf(path);
    EXPECT_EQ(buildIdOfLoaded(::dlsym(library, "rurere_rebuilt_plugin_outer")), expected) << path;
    ::dlclose(library);
  }
  EXPECT_TRUE(buildIdByReadelf(RURERE_CRASH_REBUILT_PLUGIN_NOID_1).empty());
  EXPECT_EQ(buildIdByReadelf(RURERE_CRASH_REBUILT_PLUGIN_SAMEID_1).size(), 16u);
  EXPECT_NE(buildIdByReadelf(RURERE_CRASH_REBUILT_PLUGIN_ID_1),
            buildIdByReadelf(RURERE_CRASH_REBUILT_PLUGIN_ID_2));
  // The C library, as loaded at start-up.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&::backtrace), &libc), 0);
  const auto libcId = buildIdByReadelf(libc.dli_fname);
  ASSERT_FALSE(libcId.empty());
  EXPECT_EQ(buildIdOfLoaded(reinterpret_cast<const void*>(&::backtrace)), libcId);
}

// An id longer than the caller's room counts as none.
TEST(UnwindBuildIdTest, AnIdLongerThanTheRoomGivenIsNone) {
  std::uint8_t id[8];
  dl_find_object object{};
  ASSERT_EQ(::_dl_find_object(reinterpret_cast<void*>(&::backtrace), &object), 0);
  EXPECT_EQ(
      eh_frame_read_build_id(reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
                             reinterpret_cast<std::uintptr_t>(object.dlfo_map_end), id, sizeof id),
      0);
}

}  // namespace
