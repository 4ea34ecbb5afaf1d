// Walking and naming the frames of an image that another thread may unload
// at any moment. Outside the images the loader never unloads, the
// call-frame information is read through the safe copy; these tests check
// that this gives the same descriptions and frames as reading in place
// (real images: the C library, a library opened by the test), that a
// description read through the copy still serves after its image is gone,
// that a table whose pages vanish yields no description instead of a fault,
// and, in a child process, that a library unloaded in a loop while its
// frames are walked and named never brings the program down.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/performance/profiling/backtrace.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/built_file.h"
#include "tests/telemetry/rurere_crash/churn_child_run.h"
#include "tests/telemetry/rurere_crash/unwind_plugin.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Descriptions through the copy against descriptions in place ---------

struct Program {
  Bytes cie;
  Bytes fde;
};

Program programsOf(const RurereCrashFrameDescription& description) {
  return {Bytes(description.cieInstructions, description.cieInstructionsEnd),
          Bytes(description.fdeInstructions, description.fdeInstructionsEnd)};
}

bool pointsInto(const std::uint8_t* pointer, const std::uint8_t* start, std::size_t size) {
  return pointer >= start && pointer <= start + size;
}

bool describedFromCopy(const RurereCrashFrameDescription& description,
                       const RurereCrashFrameCopy& copy) {
  return pointsInto(description.fdeInstructions, copy.fde, sizeof copy.fde) &&
         pointsInto(description.fdeInstructionsEnd, copy.fde, sizeof copy.fde) &&
         pointsInto(description.cieInstructions, copy.cie, sizeof copy.cie) &&
         pointsInto(description.cieInstructionsEnd, copy.cie, sizeof copy.cie);
}

Bytes expressionOf(const std::uint8_t* expression, std::uint64_t length) {
  return expression == nullptr ? Bytes{} : Bytes(expression, expression + length);
}

void expectSameRule(const RurereCrashRegisterRule& inPlace, const RurereCrashRegisterRule& copied,
                    const std::string& what) {
  EXPECT_EQ(inPlace.kind, copied.kind) << what;
  EXPECT_EQ(inPlace.offset, copied.offset) << what;
  EXPECT_EQ(expressionOf(inPlace.expression, inPlace.expressionLength),
            expressionOf(copied.expression, copied.expressionLength))
      << what;
}

void expectSameRules(const RurereCrashFrameRules& inPlace, const RurereCrashFrameRules& copied,
                     const std::string& where) {
  EXPECT_EQ(inPlace.cfaRegister, copied.cfaRegister) << where;
  EXPECT_EQ(inPlace.cfaOffset, copied.cfaOffset) << where;
  EXPECT_EQ(expressionOf(inPlace.cfaExpression, inPlace.cfaExpressionLength),
            expressionOf(copied.cfaExpression, copied.cfaExpressionLength))
      << where;
  for (int reg = 0; reg < RURERECRASH_DWARF_REGISTERS; ++reg) {
    expectSameRule(inPlace.registers[reg], copied.registers[reg],
                   where + " register " + std::to_string(reg));
  }
  expectSameRule(inPlace.returnAddress, copied.returnAddress, where + " return address");
}

struct Comparison {
  int described = 0;
  int withRules = 0;
};

// Looks up instructions spread over the image holding `inside`, in place
// and through the copy; both must find the same entries, parse them alike
// and give the same rules.
Comparison compareOverImage(const void* inside) {
  Comparison result;
  dl_find_object object{};
  if (::_dl_find_object(const_cast<void*>(inside), &object) != 0) {
    ADD_FAILURE() << "no image holds " << inside;
    return result;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  const auto end = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
  const std::uintptr_t step = std::max<std::uintptr_t>(1, (end - start) / 6007);
  for (std::uintptr_t pc = start; pc < end; pc += step) {
    RurereCrashFrameDescription inPlace{};
    RurereCrashFrameDescription copied{};
    RurereCrashFrameCopy copy;
    const bool foundInPlace =
        eh_frame_find_in_image(pc, object.dlfo_eh_frame, start, end, &inPlace, nullptr);
    const bool foundCopied =
        eh_frame_find_in_image(pc, object.dlfo_eh_frame, start, end, &copied, &copy);
    const std::string where = "pc " + std::to_string(pc - start) + " in the image";
    EXPECT_EQ(foundInPlace, foundCopied) << where;
    if (!foundInPlace || !foundCopied) continue;
    ++result.described;
    EXPECT_EQ(inPlace.pcBegin, copied.pcBegin) << where;
    EXPECT_EQ(inPlace.pcEnd, copied.pcEnd) << where;
    EXPECT_EQ(inPlace.codeAlignment, copied.codeAlignment) << where;
    EXPECT_EQ(inPlace.dataAlignment, copied.dataAlignment) << where;
    EXPECT_EQ(inPlace.returnAddressRegister, copied.returnAddressRegister) << where;
    EXPECT_EQ(inPlace.isSignalFrame, copied.isSignalFrame) << where;
    EXPECT_EQ(inPlace.pointerEncoding, copied.pointerEncoding) << where;
    EXPECT_EQ(programsOf(inPlace).cie, programsOf(copied).cie) << where;
    EXPECT_EQ(programsOf(inPlace).fde, programsOf(copied).fde) << where;
    EXPECT_TRUE(describedFromCopy(copied, copy)) << where;
    // The copy's bytes map back onto the image's.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.fdeInstructions) + copied.fdeCopyBias,
              reinterpret_cast<std::uintptr_t>(inPlace.fdeInstructions))
        << where;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.cieInstructions) + copied.cieCopyBias,
              reinterpret_cast<std::uintptr_t>(inPlace.cieInstructions))
        << where;
    RurereCrashFrameRules inPlaceRules;
    RurereCrashFrameRules copiedRules;
    const bool rulesInPlace = cfa_rules_for(&inPlace, pc, &inPlaceRules);
    EXPECT_EQ(rulesInPlace, cfa_rules_for(&copied, pc, &copiedRules)) << where;
    if (!rulesInPlace) continue;
    ++result.withRules;
    expectSameRules(inPlaceRules, copiedRules, where);
    if (::testing::Test::HasFailure()) return result;  // one image's worth of noise is enough
  }
  return result;
}

class UnwindUnloadTest : public testing::Test {
 protected:
  void SetUp() override {
    binary_image_cache_start();
    // As the SDK's live traces do: learns the images that are never unloaded.
    unwind_learn_own_stack();
    // Opened the program's own way, behind the image cache's back.
    plugin_ = ::dlopen(RURERE_CRASH_UNWIND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin_, nullptr) << ::dlerror();
    outer_ = reinterpret_cast<RurereUnwindPluginCall>(::dlsym(plugin_, kRurereUnwindPluginOuter));
    inner_ = reinterpret_cast<RurereUnwindPluginCall>(::dlsym(plugin_, kRurereUnwindPluginInner));
    ASSERT_NE(outer_, nullptr);
    ASSERT_NE(inner_, nullptr);
  }
  void TearDown() override {
    if (plugin_ != nullptr) ::dlclose(plugin_);
  }

  void* plugin_ = nullptr;
  RurereUnwindPluginCall outer_ = nullptr;
  RurereUnwindPluginCall inner_ = nullptr;
};

TEST_F(UnwindUnloadTest, OnlyTheLibraryOpenedLaterIsReadThroughTheCopy) {
  const auto libraryPc = reinterpret_cast<std::uintptr_t>(inner_) + 4;
  const auto libcPc = reinterpret_cast<std::uintptr_t>(&::getpid) + 4;
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(libcPc), &libc), 0);
  ASSERT_NE(std::string(libc.dli_fname).find("libc.so"), std::string::npos) << libc.dli_fname;
  ASSERT_FALSE(permanent_image_contains(libraryPc));
  ASSERT_TRUE(permanent_image_contains(libcPc));
  RurereCrashFrameCopy copy;
  RurereCrashFrameDescription description{};
  ASSERT_TRUE(eh_frame_find(libraryPc, &description, &copy));
  EXPECT_TRUE(describedFromCopy(description, copy));
  EXPECT_LE(description.pcBegin, libraryPc);
  EXPECT_GT(description.pcEnd, libraryPc);
  ASSERT_TRUE(eh_frame_find(libcPc, &description, &copy));
  EXPECT_FALSE(pointsInto(description.fdeInstructions, copy.fde, sizeof copy.fde))
      << "an image that is never unloaded is read in place";
  EXPECT_EQ(description.fdeCopyBias, 0u);
}

TEST_F(UnwindUnloadTest, TheCopyDescribesEveryInstructionAsTheImageInPlaceDoes) {
  const Comparison library = compareOverImage(reinterpret_cast<const void*>(inner_));
  EXPECT_GT(library.withRules, 3);
  const Comparison libc = compareOverImage(reinterpret_cast<const void*>(&::getpid));
  EXPECT_GT(libc.described, 1000);
  EXPECT_GT(libc.withRules, 1000);
}

// A description found again (kept from the first look) equals the first,
// and both equal a fresh read of the image through the copy, over every
// function of a library with thousands of them: more than are kept, so
// that kept ones are replaced along the way.
TEST(UnwindDescriptionCacheTest, ADescriptionFoundAgainIsTheOneTheImageHolds) {
  void* library = ::dlopen(RURERE_CRASH_LARGE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const pexamo::test::AtScopeExit close([library] { ::dlclose(library); });
  unwind_learn_own_stack();
  dl_find_object object{};
  ASSERT_EQ(::_dl_find_object(::dlsym(library, "rurere_large_plugin_a0000"), &object), 0);
  const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  const auto end = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
  int described = 0;
  for (int round = 0; round < 2; ++round) {
    for (int function = 0; function < 20000; function += 97) {
      char name[40];
      std::snprintf(name, sizeof name, "rurere_large_plugin_%c%04d", function < 10000 ? 'a' : 'b',
                    function % 10000);
      const auto pc = reinterpret_cast<std::uintptr_t>(::dlsym(library, name)) + 1;
      ASSERT_NE(pc, 1u) << name;
      RurereCrashFrameCopy fresh;
      RurereCrashFrameDescription expected{};
      ASSERT_TRUE(eh_frame_find_in_image(pc, object.dlfo_eh_frame, start, end, &expected, &fresh))
          << name;
      for (int look = 0; look < 2; ++look) {
        RurereCrashFrameCopy copy;
        RurereCrashFrameDescription found{};
        ASSERT_TRUE(eh_frame_find(pc, &found, &copy)) << name << " look " << look;
        EXPECT_TRUE(describedFromCopy(found, copy)) << name;
        EXPECT_EQ(found.pcBegin, expected.pcBegin) << name;
        EXPECT_EQ(found.pcEnd, expected.pcEnd) << name;
        EXPECT_EQ(programsOf(found).fde, programsOf(expected).fde) << name;
        EXPECT_EQ(programsOf(found).cie, programsOf(expected).cie) << name;
        // The bytes still map back onto the image's.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found.fdeInstructions) + found.fdeCopyBias,
                  reinterpret_cast<std::uintptr_t>(expected.fdeInstructions) + expected.fdeCopyBias)
            << name;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found.cieInstructions) + found.cieCopyBias,
                  reinterpret_cast<std::uintptr_t>(expected.cieInstructions) + expected.cieCopyBias)
            << name;
        if (::testing::Test::HasFailure()) return;
      }
      ++described;
    }
  }
  EXPECT_GT(described, 64 * 2);
}

// --- A walk through the library's frames ----------------------------------

struct Frame {
  std::uintptr_t address;
  std::string imageName;
  std::string symbolName;
};

struct Capture {
  std::vector<Frame> loaderNamed;  // symbolicate_with_dladdr
  // symbolicate_async_safe, after the first walk's naming let the image
  // cache learn of the library.
  std::vector<Frame> cacheNamed;
  std::vector<std::uintptr_t> reference;
  std::vector<std::uintptr_t> sampled;  // the profiler's walk of the calling thread
};

std::string text(const char* name) {
  return name != nullptr ? name : "?";
}

}  // namespace

// Exported, so that the dynamic symbol table names them.
extern "C" __attribute__((noinline, visibility("default"))) int rurere_unwind_unload_test_capture(
    void* context) {
  auto* capture = static_cast<Capture*>(context);
  for (bool withLoader : {true, false}) {
    RurereCrashStackCursor cursor;
    stack_cursor_init_self_thread(&cursor, 0);
    if (withLoader) cursor.symbolicate = symbolicate_with_dladdr;
    auto& frames = withLoader ? capture->loaderNamed : capture->cacheNamed;
    while (cursor.advanceCursor(&cursor)) {
      cursor.symbolicate(&cursor);
      frames.push_back({cursor.stackEntry.address, text(cursor.stackEntry.imageName),
                        text(cursor.stackEntry.symbolName)});
    }
  }
  void* reference[64];
  const int count = ::backtrace(reference, 64);
  for (int i = 0; i < count; ++i) {
    capture->reference.push_back(reinterpret_cast<std::uintptr_t>(reference[i]));
  }
  std::uintptr_t sampled[64];
  const std::size_t depth = rurere::profiling::backtrace(
      nullptr, sampled, rurere::profiling::current_thread_stack_bounds(), nullptr, 64, 0);
  capture->sampled.assign(sampled, sampled + depth);
  return 1;
}

// Enters the library, which calls back the given function.
extern "C" __attribute__((noinline, visibility("default"))) int
rurere_unwind_unload_test_through_library(RurereUnwindPluginCall outer,
                                          RurereUnwindPluginCallback callback, void* context) {
  const int result = outer(callback, context);
  asm volatile("" ::: "memory");  // no tail call
  return result + 1;
}

namespace {

std::vector<std::string> symbolsOf(const std::vector<Frame>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame.symbolName);
  return names;
}

const Frame* frameNamed(const std::vector<Frame>& frames, const std::string& name) {
  const auto found = std::find_if(frames.begin(), frames.end(),
                                  [&](const Frame& frame) { return frame.symbolName == name; });
  return found == frames.end() ? nullptr : &*found;
}

// `walk` holds `expected` from where expected's first address appears, as
// far as both go, and that far is at least `atLeast`.
void expectSameTail(const std::vector<std::uintptr_t>& walk,
                    const std::vector<std::uintptr_t>& expected, std::size_t atLeast,
                    const char* what) {
  ASSERT_FALSE(expected.empty());
  const auto start = std::find(walk.begin(), walk.end(), expected[0]);
  ASSERT_NE(start, walk.end()) << what << " misses the capture's caller";
  const auto overlap =
      std::min<std::ptrdiff_t>(walk.end() - start, static_cast<std::ptrdiff_t>(expected.size()));
  ASSERT_GE(overlap, static_cast<std::ptrdiff_t>(atLeast)) << what;
  EXPECT_EQ(std::vector<std::uintptr_t>(start, start + overlap),
            std::vector<std::uintptr_t>(expected.begin(), expected.begin() + overlap))
      << what;
}

// The library's frames have no frame pointers: a walk that lost its
// call-frame information would skip the frame after one of them.
TEST_F(UnwindUnloadTest, AWalkThroughTheLibrarysFramesStepsAndNamesThemAll) {
  Capture capture;
  rurere_unwind_unload_test_through_library(outer_, rurere_unwind_unload_test_capture, &capture);

  const std::vector<std::string> chain = {"rurere_unwind_unload_test_capture",
                                          kRurereUnwindPluginInner, kRurereUnwindPluginOuter,
                                          "rurere_unwind_unload_test_through_library"};
  for (const auto* frames : {&capture.loaderNamed, &capture.cacheNamed}) {
    const auto names = symbolsOf(*frames);
    EXPECT_NE(std::search(names.begin(), names.end(), chain.begin(), chain.end()), names.end())
        << testing::PrintToString(names);
  }

  // The loader's names, taken here while the library is surely loaded.
  Dl_info library{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(inner_), &library), 0);
  Dl_info program{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&rurere_unwind_unload_test_capture), &program),
            0);
  for (const char* name : {kRurereUnwindPluginInner, kRurereUnwindPluginOuter}) {
    const Frame* frame = frameNamed(capture.loaderNamed, name);
    ASSERT_NE(frame, nullptr) << name;
    EXPECT_EQ(frame->imageName, library.dli_fname) << name;
  }
  const Frame* own = frameNamed(capture.loaderNamed, "rurere_unwind_unload_test_through_library");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->imageName, program.dli_fname) << "the program keeps the loader's name";

  // From the capture's caller on (each walk was taken at a call of its own
  // inside the capture), the C library's unwinder finds the same return
  // addresses, and so does the profiler's walk of the calling thread, which
  // moves them back into their calls.
  std::vector<std::uintptr_t> callers;
  std::vector<std::uintptr_t> moved;
  for (std::size_t i = 1; i < capture.loaderNamed.size(); ++i) {
    callers.push_back(capture.loaderNamed[i].address);
    moved.push_back(capture.loaderNamed[i].address - 1);
  }
  expectSameTail(capture.reference, callers, chain.size() - 1, "backtrace()");
  expectSameTail(capture.sampled, moved, chain.size() - 1, "the profiler's walk");
}

// The first frames of a walk of the calling thread.
struct ShortWalk {
  std::uintptr_t frames[4] = {};
  int count = 0;
};

}  // namespace

extern "C" __attribute__((noinline, visibility("default"))) int rurere_unwind_unload_test_walk(
    void* context) {
  auto* walk = static_cast<ShortWalk*>(context);
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  walk->count = 0;
  while (walk->count < 4 && cursor.advanceCursor(&cursor)) {
    walk->frames[walk->count++] = cursor.stackEntry.address;
  }
  return 1;
}

namespace {

// Threads walking through the library's frames at once share the kept
// descriptions, or go without them while another thread uses them: every
// walk still finds the frames the first found (the walk's own, the
// library's two, and the caller that entered the library).
TEST_F(UnwindUnloadTest, WalksOnManyThreadsAtOnceFindTheSameFrames) {
  const auto walkThroughLibrary = [outer = outer_] {
    ShortWalk walk;
    rurere_unwind_unload_test_through_library(outer, rurere_unwind_unload_test_walk, &walk);
    return walk;
  };
  const ShortWalk expected = walkThroughLibrary();
  ASSERT_EQ(expected.count, 4);
  constexpr int kThreads = 4;
  constexpr int kWalks = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  const pexamo::test::AtScopeExit join([&threads] {
    for (auto& thread : threads) thread.join();
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([walkThroughLibrary, expected, &mismatches] {
      unwind_learn_own_stack();
      for (int i = 0; i < kWalks; ++i) {
        const ShortWalk walk = walkThroughLibrary();
        if (walk.count != expected.count ||
            !std::equal(walk.frames, walk.frames + walk.count, expected.frames)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

// --- A table in memory the test maps and unmaps --------------------------

constexpr std::size_t kPage = 4096;
constexpr int kEntries = 200;
constexpr std::uintptr_t kRangeSize = 0x100;
// Each FDE moves on from the CIE's rules 0x10 bytes into its range.
constexpr std::uintptr_t kRulesChangeAt = 0x10;

void put32(std::uint8_t* at, std::uint32_t value) {
  std::memcpy(at, &value, 4);
}

std::int32_t relative(std::uintptr_t target, std::uintptr_t from) {
  return static_cast<std::int32_t>(static_cast<std::intptr_t>(target - from));
}

// Three pages: page 0 holds .eh_frame_hdr and its table, pages 1 and 2 the
// CIE and the FDEs. FDE i describes [base + i * 0x100, + 0x100) with
// pc-relative pointers; its program moves to CFA offset 16 + 8 i with a
// pc-relative set_loc, so that a copy read with the wrong base shows.
class MappedTable {
 public:
  MappedTable() {
    void* memory =
        ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    start_ = static_cast<std::uint8_t*>(memory);
    header_ = reinterpret_cast<std::uintptr_t>(start_);
    base_ = header_ + 0x100000;
    std::uint8_t* cursor = start_ + kPage;
    const std::uintptr_t cie = reinterpret_cast<std::uintptr_t>(cursor);
    const Bytes cieBody = {0,    0,    0,  0, 1,    'z',  'R', 0,
                           1,    0x78, 16, 1, 0x1b, 0x0c, 7,   8,  // def_cfa rsp+8
                           0x90, 1};                               // return address at cfa-8
    put32(cursor, static_cast<std::uint32_t>(cieBody.size()));
    std::memcpy(cursor + 4, cieBody.data(), cieBody.size());
    cursor += 4 + cieBody.size();
    std::uint8_t* table = start_ + 12;
    for (int i = 0; i < kEntries; ++i) {
      const std::uintptr_t fde = reinterpret_cast<std::uintptr_t>(cursor);
      const std::uintptr_t begin = rangeStart(i);
      std::uint8_t* body = cursor + 4;
      put32(body, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(body) - cie));
      put32(body + 4, static_cast<std::uint32_t>(
                          relative(begin, reinterpret_cast<std::uintptr_t>(body + 4))));
      put32(body + 8, static_cast<std::uint32_t>(kRangeSize));
      body[12] = 0;     // no augmentation data
      body[13] = 0x01;  // set_loc, pc-relative
      put32(body + 14, static_cast<std::uint32_t>(relative(
                           begin + kRulesChangeAt, reinterpret_cast<std::uintptr_t>(body + 14))));
      body[18] = 0x0e;  // def_cfa_offset, uleb
      const std::uint32_t offset = 16 + 8 * static_cast<std::uint32_t>(i);
      std::size_t length = 19;
      body[length++] = static_cast<std::uint8_t>((offset & 0x7f) | (offset > 0x7f ? 0x80 : 0));
      if (offset > 0x7f) body[length++] = static_cast<std::uint8_t>(offset >> 7);
      put32(cursor, static_cast<std::uint32_t>(length));
      cursor += 4 + length;
      ends_.push_back(reinterpret_cast<std::uintptr_t>(cursor));
      put32(table + 8 * i, static_cast<std::uint32_t>(relative(begin, header_)));
      put32(table + 8 * i + 4, static_cast<std::uint32_t>(relative(fde, header_)));
    }
    start_[0] = 1;     // version
    start_[1] = 0x1b;  // eh_frame_ptr: pc-relative sdata4
    start_[2] = 0x03;  // fde_count: udata4
    start_[3] = 0x3b;  // table: datarel sdata4
    put32(start_ + 4, static_cast<std::uint32_t>(relative(cie, header_ + 4)));
    put32(start_ + 8, kEntries);
  }
  ~MappedTable() {
    for (std::size_t page = 0; page < 3; ++page) unmap(page);
  }
  MappedTable(const MappedTable&) = delete;
  MappedTable& operator=(const MappedTable&) = delete;

  bool ok() const { return start_ != nullptr; }
  std::uintptr_t rangeStart(int entry) const { return base_ + kRangeSize * entry; }
  // The last page an entry's FDE lies on.
  std::size_t lastPageOf(int entry) const { return (ends_[entry] - 1 - header_) / kPage; }
  void unmap(std::size_t page) {
    if (start_ == nullptr || unmapped_[page]) return;
    ::munmap(start_ + page * kPage, kPage);
    unmapped_[page] = true;
  }
  bool find(std::uintptr_t pc, RurereCrashFrameDescription* description,
            RurereCrashFrameCopy* copy) const {
    return eh_frame_find_in_image(pc, start_, header_, header_ + 3 * kPage, description, copy);
  }

 private:
  std::uint8_t* start_ = nullptr;
  std::uintptr_t header_ = 0;
  std::uintptr_t base_ = 0;
  std::vector<std::uintptr_t> ends_;
  bool unmapped_[3] = {};
};

std::int64_t cfaOffsetAt(const RurereCrashFrameDescription& description, std::uintptr_t pc) {
  RurereCrashFrameRules rules;
  if (!cfa_rules_for(&description, pc, &rules)) return -1;
  return rules.cfaOffset;
}

TEST(UnwindTableCopyTest, EveryEntryIsFoundAndReadAlikeInPlaceAndThroughTheCopy) {
  MappedTable table;
  ASSERT_TRUE(table.ok());
  for (const bool copied : {false, true}) {
    for (int entry = 0; entry < kEntries; ++entry) {
      RurereCrashFrameCopy copy;
      RurereCrashFrameDescription description{};
      const std::uintptr_t begin = table.rangeStart(entry);
      ASSERT_TRUE(table.find(begin + 0x20, &description, copied ? &copy : nullptr))
          << entry << (copied ? " copied" : " in place");
      EXPECT_EQ(description.pcBegin, begin) << entry;
      EXPECT_EQ(description.pcEnd, begin + kRangeSize) << entry;
      EXPECT_EQ(describedFromCopy(description, copy), copied) << entry;
      EXPECT_EQ(cfaOffsetAt(description, begin + kRulesChangeAt - 1), 8) << entry;
      EXPECT_EQ(cfaOffsetAt(description, begin + kRulesChangeAt), 16 + 8 * entry) << entry;
    }
    RurereCrashFrameCopy copy;
    RurereCrashFrameDescription description{};
    EXPECT_FALSE(table.find(table.rangeStart(0) - 1, &description, copied ? &copy : nullptr))
        << "before the first entry";
    EXPECT_FALSE(table.find(table.rangeStart(kEntries), &description, copied ? &copy : nullptr))
        << "past the last entry's range";
  }
}

TEST(UnwindTableCopyTest, ADescriptionReadThroughTheCopyServesAfterItsImageIsGone) {
  MappedTable table;
  ASSERT_TRUE(table.ok());
  constexpr int kEntry = 57;
  const std::uintptr_t pc = table.rangeStart(kEntry) + 0x40;
  RurereCrashFrameCopy copy;
  RurereCrashFrameDescription description{};
  ASSERT_TRUE(table.find(pc, &description, &copy));
  for (std::size_t page = 0; page < 3; ++page) table.unmap(page);
  // The rules come from the copy alone.
  EXPECT_EQ(cfaOffsetAt(description, pc), 16 + 8 * kEntry);
  // A new look finds the pages gone, and no description.
  RurereCrashFrameDescription after{};
  EXPECT_FALSE(table.find(pc, &after, &copy));
}

struct VanishedPage {
  const char* what;
  std::size_t page;
};

void PrintTo(const VanishedPage& vanished, std::ostream* out) {
  *out << vanished.what;
}

class VanishedPageTest : public testing::TestWithParam<VanishedPage> {};

// Only the entries whose bytes all remain are described; the rest are not,
// and nothing faults.
TEST_P(VanishedPageTest, OnlyEntriesWhoseBytesRemainAreDescribed) {
  MappedTable table;
  ASSERT_TRUE(table.ok());
  table.unmap(GetParam().page);
  int described = 0;
  for (int entry = 0; entry < kEntries; ++entry) {
    RurereCrashFrameCopy copy;
    RurereCrashFrameDescription description{};
    const std::uintptr_t pc = table.rangeStart(entry) + 0x20;
    const bool remains =
        GetParam().page != 0 && GetParam().page != 1 && table.lastPageOf(entry) < GetParam().page;
    ASSERT_EQ(table.find(pc, &description, &copy), remains) << entry;
    if (!remains) continue;
    ++described;
    EXPECT_EQ(cfaOffsetAt(description, pc), 16 + 8 * entry) << entry;
  }
  if (GetParam().page == 2) {
    EXPECT_GT(described, 0);
    EXPECT_LT(described, kEntries);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, VanishedPageTest,
                         testing::Values(VanishedPage{"header_and_table", 0},
                                         VanishedPage{"cie_and_first_fdes", 1},
                                         VanishedPage{"last_fdes", 2}),
                         [](const testing::TestParamInfo<VanishedPage>& info) {
                           return std::string(info.param.what);
                         });

// An image of one CIE and then one FDE for [0x1000, 0x1100) whose program
// is `programLength` nops; the FDE lies at *fdeAt.
Bytes imageWithProgramOf(std::size_t programLength, std::size_t* fdeAt) {
  const Bytes cieBody = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x03, 0x0c, 7, 8};
  Bytes image;
  auto append32 = [&image](std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      image.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  append32(cieBody.size());
  for (const std::uint8_t byte : cieBody) image.push_back(byte);
  *fdeAt = image.size();
  append32(4 + 4 + 4 + 1 + programLength);
  append32(*fdeAt + 4);  // back to the CIE
  append32(0x1000);
  append32(0x100);
  image.push_back(0);  // no augmentation data
  image.resize(image.size() + programLength, 0);
  return image;
}

// An entry is copied whole or not at all: one that does not fit the copy is
// described in place only.
TEST(UnwindTableCopyTest, AnEntryLongerThanTheCopyIsNotDescribedThroughIt) {
  // The FDE's bytes beside its program: length, CIE pointer, range, and
  // augmentation length.
  constexpr std::size_t kFixed = 4 + 4 + 4 + 4 + 1;
  const struct {
    std::size_t programLength;
    bool fitsTheCopy;
  } cases[] = {
      {RURERECRASH_FRAME_COPY_FDE_BYTES - kFixed, true},
      {RURERECRASH_FRAME_COPY_FDE_BYTES - kFixed + 1, false},
      {4 * RURERECRASH_FRAME_COPY_FDE_BYTES, false},
  };
  for (const auto& test : cases) {
    std::size_t fdeAt = 0;
    const Bytes image = imageWithProgramOf(test.programLength, &fdeAt);
    const auto start = reinterpret_cast<std::uintptr_t>(image.data());
    const auto end = start + image.size();
    RurereCrashFrameDescription description{};
    EXPECT_TRUE(eh_frame_parse_fde(image.data() + fdeAt, start, end, &description))
        << test.programLength;
    EXPECT_EQ(description.pcBegin, 0x1000u) << test.programLength;
    RurereCrashFrameCopy copy;
    RurereCrashFrameDescription copied{};
    EXPECT_EQ(eh_frame_parse_fde(image.data() + fdeAt, start, end, &copied, &copy),
              test.fitsTheCopy)
        << test.programLength;
  }
}

// --- The library unloaded under the walker's feet, in a child ------------

// One thread opens and closes the library in a loop; another steps from an
// instruction of it, names it the way the live traces do and asks whether
// a class of it is the app's, for five seconds. Before, the child died of
// a fault within a second or two.
TEST(UnwindUnloadChurnTest, ALibraryUnloadedWhileItsFramesAreWalkedAndNamedIsNeverReadAfterward) {
  // Every kind of look met the library loaded at least once.
  pexamo::test::expectChurnChildRunsClean(
      {RURERE_CRASH_UNWIND_CHURN_CHILD, RURERE_CRASH_UNWIND_PLUGIN, "5"},
      {"loads", "described", "named", "inApp"});
}

}  // namespace
