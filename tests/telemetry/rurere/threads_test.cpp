// Threads, stack traces and debug images: the in-app rule, the SDK-frame
// remover, entry mapping, the sorted image cache, live stack traces of a
// known call chain (checked with addr2line), every thread's trace while the
// others are stopped, and debug images against readelf's build ids.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere/threads/debug_image_provider.h"
#include "telemetry/rurere/threads/kernel_return.h"
#include "telemetry/rurere/threads/stack_entry_mapper.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere/threads/utf8_text.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/process.h"
#include "tests/support/release_and_join.h"
#include "tests/support/wait.h"

namespace rurere {
namespace {

// Sets the two fields the frame remover test needs: the package, by which a frame is judged, and
// the function, by which the test tells afterwards which frames are left.
std::shared_ptr<RurereFrame> frameWithPackage(std::optional<std::string> package,
                                              std::string function) {
  auto frame = std::make_shared<RurereFrame>();
  frame->package = std::move(package);
  frame->function = std::move(function);
  return frame;
}

// A frame without a function name gives an empty string, so the names keep the same positions as
// the frames.
std::vector<std::string> functions(const std::vector<std::shared_ptr<RurereFrame>>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame->function.value_or(""));
  return names;
}

TEST(InAppLogic, MatchesTheLastPathComponentByPrefixIgnoringCase) {
  struct Case {
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::optional<std::string> image;
    bool inApp;
  };
  // The prefix is held against the last path component alone: "MyApp" matches "myapp.debug.dylib",
  // but not "/opt/MyAppKit/lib/other", whose last component is "other". An include beats an
  // exclude that also matches, as the libc row shows; an empty prefix matches any named image, and
  // a missing image is not in-app.
  const std::vector<Case> cases = {
      {{"MyApp"}, {}, "/opt/app/lib/myapp.debug.dylib", true},
      {{"MyApp"}, {}, "/opt/MyAppKit/lib/other", false},
      {{"MyApp"}, {}, std::nullopt, false},
      {{"MyApp"}, {}, "MYAPP", true},
      {{"Other", "pexamo"}, {}, "/usr/bin/pexamo", true},
      {{}, {"pexamo"}, "/usr/bin/pexamo", false},
      {{"lib"}, {"libc"}, "/usr/lib/libc.so.6", true},
      {{"longer-than-the-name"}, {}, "/bin/short", false},
      {{""}, {}, "/bin/anything", true},
  };
  for (const auto& c : cases) {
    const RurereInAppLogic logic(c.includes, c.excludes);
    EXPECT_EQ(logic.isInApp(c.image), c.inApp) << c.image.value_or("(none)");
  }
}

TEST(InAppLogic, ClassInAppFollowsTheImageThatHoldsTheType) {
  // The link is resolved to the test binary's real file name, so the include matches whatever the
  // build calls the executable. This relies on the type information of RurereInAppLogic being
  // linked into that executable.
  const auto executable = std::filesystem::canonical("/proc/self/exe").filename().string();
  EXPECT_TRUE(RurereInAppLogic({executable}, {}).isClassInApp(typeid(RurereInAppLogic)));
  EXPECT_FALSE(RurereInAppLogic({"no-such-image"}, {}).isClassInApp(typeid(RurereInAppLogic)));
}

TEST(FrameRemover, DropsInnermostSdkFramesInAnyLetterCase) {
  // Removal runs from the front and ends at the first frame outside the SDK. The first three
  // packages go, "main" stops it, and the SDK frame behind "main" is kept although its package
  // would match.
  const std::vector<std::shared_ptr<RurereFrame>> frames = {
      frameWithPackage("/Apps/Pexamo.app/Frameworks/Rurere.framework/Rurere", "capture"),
      frameWithPackage("/x/RURERE.FRAMEWORK/y", "hub"),
      frameWithPackage("/x/rurereprivate.framework/z", "private"),
      frameWithPackage("/usr/bin/pexamo", "main"),
      frameWithPackage("/x/rurere.framework/late", "later sdk frame stays"),
  };
  EXPECT_EQ(functions(RurereFrameRemover::removeNonSdkFrames(frames)),
            (std::vector<std::string>{"main", "later sdk frame stays"}));

  // If every frame belongs to the SDK, dropping them would leave an empty trace, so the list comes
  // back whole.
  const std::vector<std::shared_ptr<RurereFrame>> onlySdk = {
      frameWithPackage("/a/rurere.framework/a", "a"),
      frameWithPackage("/a/Rurere.framework/b", "b"),
  };
  EXPECT_EQ(functions(RurereFrameRemover::removeNonSdkFrames(onlySdk)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(RurereFrameRemover::removeNonSdkFrames({}).empty());
}

// A started cache holding the given images (name, address, size).
std::shared_ptr<RurereBinaryImageCache> cacheWith(
    const std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t>>& images) {
  auto cache = std::make_shared<RurereBinaryImageCache>();
  // The cache has to be started before the adds, since a stopped one holds no list to search.
  // Started this way, it holds just the images handed over below, so tests can count on exact
  // indexes.
  cache->startDetached();
  for (const auto& [name, address, size] : images) {
    // Fields not set here stay null or zero, the build id and its length among them. A record used
    // later to remove such an image must leave them empty too.
    RurereCrashBinaryImage image{};
    image.name = name;
    image.address = address;
    image.size = size;
    // The record lives for one pass of the loop, so the cache must have taken what it needs from
    // it when the call returns.
    cache->binaryImageAdded(&image);
  }
  return cache;
}

TEST(BinaryImageCache, KeepsImagesSortedAndFindsThemByAddress) {
  auto cache = std::make_shared<RurereBinaryImageCache>();
  EXPECT_EQ(cache->indexOfImage(0x1000), -1) << "stopped";
  // The images are added out of address order on purpose: c, a, b, d must come out as a, b, c, d.
  cache = cacheWith({{"/lib/c", 0x3000, 0x1000},
                     {"/lib/a", 0x1000, 0x1000},
                     {"/lib/b", 0x2000, 0x800},
                     {"/lib/d", 0x5000, 0x100}});
  const auto list = cache->cache();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "/lib/a");
  EXPECT_EQ(list[1].name, "/lib/b");
  EXPECT_EQ(list[3].name, "/lib/d");

  struct Case {
    std::uint64_t address;
    std::int64_t index;
  };
  // An image covers its start address but not its end. For b, 0x2000 + 0x800 = 0x2800, so 0x27ff
  // gives index 1 and 0x2800 gives -1, as c starts only at 0x3000. The highest possible address
  // checks that the range test does not wrap around.
  const std::vector<Case> cases = {
      {0x0fff, -1}, {0x1000, 0},  {0x1fff, 0}, {0x2000, 1},  // b starts where a ends
      {0x27ff, 1},  {0x2800, -1},                            // b's end, and no image follows there
      {0x3fff, 2},  {0x4000, -1}, {0x5000, 3}, {0x5100, -1}, {~0ull, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache->indexOfImage(c.address), c.index) << std::hex << c.address;
  }
  ASSERT_TRUE(cache->imageByAddress(0x2100).has_value());
  EXPECT_EQ(cache->imageByAddress(0x2100)->name, "/lib/b");
  // 0x2900 lies in the gap between b's end at 0x2800 and c's start at 0x3000; the nearest image
  // below must not be returned for it.
  EXPECT_FALSE(cache->imageByAddress(0x2900).has_value());

  // The lookup follows the in-app rule: a prefix of the last path component, ignoring case, so "C"
  // finds "/lib/c". The answer is the full path of the image.
  EXPECT_EQ(cache->pathForInAppInclude("C"), std::optional<std::string>("/lib/c"));
  EXPECT_EQ(cache->pathForInAppInclude("x"), std::nullopt);

  // The record repeats b's path, address and size and, like the added one, has no build id, so it
  // names the same image.
  RurereCrashBinaryImage removed{};
  removed.name = "/lib/b";
  removed.address = 0x2000;
  removed.size = 0x800;
  cache->binaryImageRemoved(&removed);
  EXPECT_EQ(cache->indexOfImage(0x2100), -1);
  EXPECT_EQ(cache->cache().size(), 3u);

  // Stopping empties the list as well as ending lookups: 0x1000 was found at index 0 before this
  // call.
  cache->stop();
  EXPECT_EQ(cache->indexOfImage(0x1000), -1);
  EXPECT_TRUE(cache->cache().empty());
}

TEST(BinaryImageCache, EqualAddressesGoAfterExistingOnes) {
  // With the same address on both, only the order of the adds can decide their places, so the
  // sorted insert has to put a newcomer behind its equals.
  const auto cache = cacheWith({{"/first", 0x1000, 0x10}, {"/second", 0x1000, 0x10}});
  const auto list = cache->cache();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "/first");
  EXPECT_EQ(list[1].name, "/second");
}

// A remove can reach the list after the add of the image loaded in the
// removed one's place (the recorder calls back from whichever thread saw
// the change): it takes out the image it names, never the one that holds
// the address now. Images are told apart by place, span, path and build id.
TEST(BinaryImageCache, ALateRemoveTakesOutOnlyTheImageItNames) {
  // The records below hold pointers to these arrays, so the arrays must live as long as the cases
  // do. Both are four bytes long, the length that the helper writes into a record.
  const std::uint8_t firstID[] = {1, 2, 3, 4};
  const std::uint8_t secondID[] = {9, 8, 7, 6};
  // Each record gets the same address, which leaves path, size and build id to tell images apart.
  // Without an id the length is 0, so nobody reads bytes through the null pointer.
  const auto record = [](const char* name, std::uint64_t size, const std::uint8_t* id) {
    RurereCrashBinaryImage image{};
    image.name = name;
    image.address = 0x10000;
    image.size = size;
    image.buildID = id;
    image.buildIDLength = id != nullptr ? 4 : 0;
    return image;
  };
  // The rows vary what differs between the two images. In the second only the build id does, and
  // in the last only the size (0x4000 against 0x6000), so a comparison that leaves out either
  // field takes away the wrong image in one of them.
  const struct {
    const char* what;
    RurereCrashBinaryImage gone;
    RurereCrashBinaryImage loaded;
  } cases[] = {
      {"another library", record("/lib/old.so", 0x4000, firstID),
       record("/lib/new.so", 0x4000, secondID)},
      {"a rebuild of the same span", record("/lib/plugin.so", 0x4000, firstID),
       record("/lib/plugin.so", 0x4000, secondID)},
      {"a rebuild of another span", record("/lib/plugin.so", 0x4000, firstID),
       record("/lib/plugin.so", 0x6000, secondID)},
      {"a rebuild without build ids", record("/lib/plugin.so", 0x4000, nullptr),
       record("/lib/plugin.so", 0x6000, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This image ends at 0x2000, well below 0x10000. It keeps index 0, so the image under test is
    // expected at index 1, and it shows that removals leave neighbours alone.
    const auto cache = cacheWith({{"/lib/below.so", 0x1000, 0x1000}});
    cache->binaryImageAdded(&c.gone);
    // The new image arrives while the old one is still listed, so for a moment two entries share
    // the address. The remove that follows has to choose between them.
    cache->binaryImageAdded(&c.loaded);
    cache->binaryImageRemoved(&c.gone);
    const auto list = cache->cache();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, c.loaded.name);
    EXPECT_EQ(list[1].size, c.loaded.size);
    // For a record without a build id this is the empty range from null to null, which gives an
    // empty vector.
    EXPECT_EQ(list[1].buildID, std::vector<std::uint8_t>(
                                   c.loaded.buildID, c.loaded.buildID + c.loaded.buildIDLength));
    ASSERT_TRUE(cache->imageByAddress(0x10000).has_value());
    EXPECT_EQ(cache->imageByAddress(0x10000)->size, c.loaded.size);
    // A remove of an image that is no longer listed (told twice, or never
    // added) leaves the list as it is.
    cache->binaryImageRemoved(&c.gone);
    EXPECT_EQ(cache->cache().size(), 2u);
    // The remaining image can still be removed by its own record, so the earlier mismatches did
    // not leave the entry stuck.
    cache->binaryImageRemoved(&c.loaded);
    EXPECT_EQ(cache->indexOfImage(0x10000), -1);
    EXPECT_EQ(cache->cache().size(), 1u);
  }
}

TEST(BinaryImageCache, RefusesRecordsWithoutUsableNames) {
  // One good image goes in first; the list still holding just that one at the end shows that the
  // bad records were refused and did no harm to it.
  const auto cache = cacheWith({{"/kept", 0x1000, 0x10}});
  RurereCrashBinaryImage noName{};
  noName.address = 0x2000;
  noName.size = 0x10;
  cache->binaryImageAdded(&noName);
  // A null record is ignored by add and by remove alike.
  cache->binaryImageAdded(nullptr);
  cache->binaryImageRemoved(nullptr);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The array needs its own terminating zero
  // because it is not written as a string literal.
  const char invalid[] = {'/', 'b', 'a', 'd', '\xff', '\xfe', '\0'};
  // Address and size are the same as before, so the name is the one reason left to refuse this
  // record.
  RurereCrashBinaryImage badName = noName;
  badName.name = invalid;
  cache->binaryImageAdded(&badName);
  // 0xc3 opens a two-byte sequence, but the string ends before the second byte, so the name is cut
  // off in the middle of a character.
  const char truncated[] = {'/', 'x', '\xc3', '\0'};
  badName.name = truncated;
  cache->binaryImageAdded(&badName);
  const auto list = cache->cache();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "/kept");
}

TEST(StackEntryMapper, MapsAddressesImagesAndInAppFlags) {
  // The cached image covers 0x400000 up to, but not including, 0x410000. The entries below fall
  // inside or outside that range to choose where the frame's image comes from.
  const auto cache = cacheWith({{"/opt/pexamo/bin/pexamo", 0x400000, 0x10000}});
  const RurereCrashStackEntryMapper mapper(
      std::make_shared<const RurereInAppLogic>(std::vector<std::string>{"pexamo"},
                                               std::vector<std::string>{}),
      cache);

  // An entry that brings its own image name and address keeps them, although the cache has no
  // image at that address. The in-app flag comes from that name: "pexamo-helper.so" starts with
  // "pexamo".
  RurereCrashStackEntry named{};
  named.address = 0x7f0000001234;
  named.imageName = "/usr/lib/pexamo-helper.so";
  named.imageAddress = 0x7f0000000000;
  named.symbolName = "helper_function";
  named.symbolAddress = 0x7f0000001200;
  auto frame = mapper.rurereCrashStackEntryToRurereFrame(named);
  // Addresses are written as "0x" and sixteen digits padded with zeros. The debug image provider
  // uses the same form, so frames and images can be matched as strings.
  EXPECT_EQ(frame->instructionAddress, "0x00007f0000001234");
  EXPECT_EQ(frame->symbolAddress, "0x00007f0000001200");
  EXPECT_EQ(frame->imageAddress, "0x00007f0000000000");
  EXPECT_EQ(frame->package, "/usr/lib/pexamo-helper.so");
  EXPECT_EQ(frame->function, "helper_function");
  EXPECT_EQ(frame->inApp, true);

  // An image address without a name is kept as it is. With no name to judge, the in-app flag stays
  // unset, unlike the last entry below, where it is false.
  RurereCrashStackEntry addressOnly{};
  addressOnly.address = 0x10;
  addressOnly.imageAddress = 0x8;
  frame = mapper.rurereCrashStackEntryToRurereFrame(addressOnly);
  EXPECT_EQ(frame->imageAddress, "0x0000000000000008");
  EXPECT_FALSE(frame->package.has_value());
  EXPECT_FALSE(frame->inApp.has_value());
  EXPECT_EQ(frame->function, "<redacted>") << "no symbol name keeps the frame's default";

  // The entry names no image, so the cache is asked: 0x401000 lies 0x1000 bytes into the cached
  // image, which supplies the address, the package and, through the package, the in-app flag.
  RurereCrashStackEntry inCachedImage{};
  inCachedImage.address = 0x401000;
  frame = mapper.rurereCrashStackEntryToRurereFrame(inCachedImage);
  EXPECT_EQ(frame->imageAddress, "0x0000000000400000");
  EXPECT_EQ(frame->package, "/opt/pexamo/bin/pexamo");
  EXPECT_EQ(frame->inApp, true);

  // 0x900000 lies beyond the cached range, so both sources fail: the image address is written as
  // zero, the package is left out and the frame counts as not in-app.
  RurereCrashStackEntry nowhere{};
  nowhere.address = 0x900000;
  frame = mapper.rurereCrashStackEntryToRurereFrame(nowhere);
  EXPECT_EQ(frame->imageAddress, "0x0000000000000000");
  EXPECT_FALSE(frame->package.has_value());
  EXPECT_EQ(frame->inApp, false);
}

TEST(StacktraceBuilder, EntriesBecomeOutermostFirstWithAsyncMarkers) {
  // With an empty cache no frame gets an image; the names come from the symbol names in the
  // entries themselves.
  const auto cache = cacheWith({});
  const RurereStacktraceBuilder builder(std::make_shared<const RurereCrashStackEntryMapper>(
      std::make_shared<const RurereInAppLogic>(std::vector<std::string>{},
                                               std::vector<std::string>{}),
      cache));
  auto entry = [](std::uint64_t address, const char* symbol) {
    RurereCrashStackEntry e{};
    e.address = address;
    e.symbolName = symbol;
    return e;
  };
  // Innermost first, as cursors produce them.
  const std::vector<RurereCrashStackEntry> entries = {
      entry(RURERECRASH_ASYNC_MARKER_ADDRESS, nullptr),  // before any frame: ignored
      entry(0x10, "inner"),
      entry(RURERECRASH_ASYNC_MARKER_ADDRESS, nullptr),  // marks "inner"
      entry(0x20, "middle"),
      entry(0x30, "outer"),
  };
  // Five entries give three frames, because a marker becomes no frame but flags the one read just
  // before it. The order is then reversed, so "inner", second in the input, ends up at index 2
  // with the flag.
  const auto trace = builder.buildStackTraceFromStackEntries(entries.data(), entries.size());
  EXPECT_EQ(functions(trace->frames), (std::vector<std::string>{"outer", "middle", "inner"}));
  EXPECT_EQ(trace->frames[2]->stackStart, true);
  EXPECT_FALSE(trace->frames[0]->stackStart.has_value());
  EXPECT_FALSE(trace->frames[1]->stackStart.has_value());
  // The register map is present but empty, which differs from having none at all.
  ASSERT_TRUE(trace->registers.has_value());
  EXPECT_TRUE(trace->registers->empty());
  // Pins the constant itself: the entries above take it from the same header as the builder, so
  // they would agree on any value.
  EXPECT_EQ(RURERECRASH_ASYNC_MARKER_ADDRESS, 0xFFFFFFFFFFFFFB2Dull);
}

TEST(Utf8Text, OutsideTextsAreMadeValid) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // Each byte that belongs to no valid sequence gets its own replacement character, so the three
  // bytes of the surrogate give three marks. The literal "a\xFF" is split before "b" because the
  // hex escape would otherwise take "b" as another digit. The F4 90 row encodes a value above
  // U+10FFFF, the end of Unicode.
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + replacement + "b"},
      {"end\xC3", false, "end" + replacement},
      {"\xC0\xAF", false, replacement + replacement},                    // overlong "/"
      {"\xED\xA0\x80", false, replacement + replacement + replacement},  // surrogate
      {"\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // The message prints the text in escaped form, since the raw bytes may not be valid text for a
    // terminal or a report.
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << ::testing::PrintToString(c.text);
  }
}

TEST(KernelReturnDescription, NamesKnownCodesAndNothingElse) {
  struct Case {
    int code;
    const char* text;
  };
  // 52 is the last code with a description of its own; 53 and negative codes get the fallback
  // text.
  const std::vector<Case> cases = {
      {0, "Success."},
      {1, "Specified address is not currently valid."},
      {5, "The function could not be performed."},
      {49, "Some thread-oriented operation (semaphore_wait) timed out"},
      {52, "The provided buffer is of insufficient size for the requested data."},
      {53, "Unknown error."},
      {-1, "Unknown error."},
  };
  for (const auto& c : cases) EXPECT_STREQ(kernel_return_description(c.code), c.text) << c.code;
  std::set<std::string> distinct;
  // Codes 0 to 52 are 53 values, so the set reaches that size only if no two of them share a
  // description.
  for (int code = 0; code <= 52; ++code) distinct.insert(kernel_return_description(code));
  EXPECT_EQ(distinct.size(), 53u) << "one description per code";
}

// Live traces read the recorder's image cache, which the SDK starts at launch.
class LiveThreads : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the recorder's list is there when a builder's
  // cache is started.
  static void SetUpTestSuite() { binary_image_cache_start(); }

  // Builds the whole chain for live traces: image cache, in-app rule, entry mapper, builder. The
  // include is the test binary's own file name, so functions defined here count as in-app.
  static std::shared_ptr<RurereStacktraceBuilder> symbolicatingBuilder() {
    auto cache = std::make_shared<RurereBinaryImageCache>();
    cache->start();
    auto builder = std::make_shared<RurereStacktraceBuilder>(
        std::make_shared<const RurereCrashStackEntryMapper>(
            std::make_shared<const RurereInAppLogic>(
                std::vector<std::string>{
                    std::filesystem::canonical("/proc/self/exe").filename().string()},
                std::vector<std::string>{}),
            cache));
    builder->symbolicate = true;
    // Keeps the cache alive until the process ends, independent of the builder and inspector that
    // a test lets go of earlier.
    caches().push_back(cache);
    return builder;
  }

  static std::vector<std::shared_ptr<RurereBinaryImageCache>>& caches() {
    static std::vector<std::shared_ptr<RurereBinaryImageCache>> kept;
    return kept;
  }
};

}  // namespace

// A known call chain, exported so that the image cache's symbol table names it.
// C linkage keeps the names plain; only C++ calls them, so the C++ return type
// is no problem (clang warns about it all the same).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
// Without noinline the three functions could merge into one frame, and the test could no longer
// find three neighbouring ones.
__attribute__((visibility("default"), noinline)) std::shared_ptr<RurereStacktrace>
sdkctx_chain_inner(const RurereStacktraceBuilder* builder) {
  auto trace = builder->buildStacktraceForCurrentThread();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}
__attribute__((visibility("default"), noinline)) std::shared_ptr<RurereStacktrace>
sdkctx_chain_middle(const RurereStacktraceBuilder* builder) {
  // The result is held in a local and returned after the barrier, so the call is not the
  // function's last act. As a tail call it would give up this function's frame, and "middle" would
  // be missing from the trace.
  auto trace = sdkctx_chain_inner(builder);
  asm volatile("" ::: "memory");
  return trace;
}
__attribute__((visibility("default"), noinline)) std::shared_ptr<RurereStacktrace>
sdkctx_chain_outer(const RurereStacktraceBuilder* builder) {
  auto trace = sdkctx_chain_middle(builder);
  asm volatile("" ::: "memory");
  return trace;
}

// Plain ints read with the compiler's atomic built-ins: unlike std::atomic's
// members they stay inline in unoptimised builds, so the stopped thread's
// innermost frame is the worker itself.
int sdkctx_spin_stop = 0;
// Goes up by one for each worker that reaches its loop and is never reset, so a waiter has to
// compare it with the value it read before starting its thread.
int sdkctx_spinning = 0;
// Blocks in read(2) until its pipe is written or closed. The outer function
// is what a frame-pointer walk from inside the system call reaches.
__attribute__((visibility("default"), noinline)) void sdkctx_blocked_worker(int fd) {
  char byte = 0;
  // The loop repeats only when a signal interrupted the read, as the one that suspends threads for
  // a trace may do. A byte, the end of the pipe (0) or any other error lets the worker return.
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  asm volatile("" ::: "memory");
}
__attribute__((visibility("default"), noinline)) void sdkctx_blocked_outer(int fd) {
  sdkctx_blocked_worker(fd);
  asm volatile("" ::: "memory");
}
// Waits on a condition variable until released; the wait lies in the C
// library, built without frame pointers.
__attribute__((visibility("default"), noinline)) void sdkctx_parked_worker(
    std::mutex* mutex, std::condition_variable* released, const bool* release) {
  std::unique_lock lock(*mutex);
  // The flag is read under the mutex before each wait, so a wake-up without a release puts the
  // thread back to sleep, and a release given before the wait is not missed. The three pointers
  // belong to the caller and must stay valid until the thread is joined.
  released->wait(lock, [release] { return *release; });
  asm volatile("" ::: "memory");
}
__attribute__((visibility("default"), noinline)) void sdkctx_spinning_worker() {
  // The count goes up inside the function itself, so whoever sees it knows that the thread is
  // already here and not still on its way through thread start-up.
  __atomic_add_fetch(&sdkctx_spinning, 1, __ATOMIC_ACQ_REL);
  while (__atomic_load_n(&sdkctx_spin_stop, __ATOMIC_ACQUIRE) == 0) {
    asm volatile("" ::: "memory");
  }
}
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace {

// A missing name gives frames.size(), an index no frame has, so callers check for "less than size"
// before they use the result.
std::size_t indexOfFunction(const std::vector<std::shared_ptr<RurereFrame>>& frames,
                            const std::string& name) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]->function == name) return i;
  }
  return frames.size();
}

// Expects the "0x" form that the mapper writes and skips those two characters. An empty text would
// throw, so callers with an optional address supply "0x0" themselves.
std::uint64_t parseHex(const std::string& text) {
  return std::stoull(text.substr(2), nullptr, 16);
}

TEST_F(LiveThreads, CurrentThreadTraceNamesTheCallChainInOrder) {
  const auto builder = symbolicatingBuilder();
  const auto trace = sdkctx_chain_outer(builder.get());
  const auto& frames = trace->frames;
  const auto outer = indexOfFunction(frames, "sdkctx_chain_outer");
  const auto middle = indexOfFunction(frames, "sdkctx_chain_middle");
  const auto inner = indexOfFunction(frames, "sdkctx_chain_inner");
  // Checking the innermost index is enough here: a missing "outer" or "middle" would yield
  // frames.size(), and the sums below could then match no real index.
  ASSERT_LT(inner, frames.size()) << "the chain's frames are named";
  EXPECT_EQ(middle, outer + 1) << "outermost call first";
  EXPECT_EQ(inner, middle + 1);

  const auto executable = std::filesystem::canonical("/proc/self/exe").string();
  const auto& frame = frames[middle];
  EXPECT_EQ(frame->package, executable);
  EXPECT_EQ(frame->inApp, true);

  // addr2line, from the executable's debug information, puts the return
  // address of the middle frame (one byte back, inside the call) in the same
  // function.
  RurereCrashBinaryImage image{};
  bool found = false;
  for (std::uint32_t i = 0; i < dyld_image_count() && !found; ++i) {
    // The search stops at the first image whose path is that of the executable. The name is tested
    // for null before it is compared as a string.
    found = dyld_get_binary_image(i, &image, false) && image.name != nullptr &&
            executable == image.name;
  }
  ASSERT_TRUE(found);
  // The frame and the recorder must agree on the load address first, because the slide used below
  // comes from this record.
  ASSERT_EQ(frame->imageAddress, format_hex_address(image.address));
  char linkTime[32];
  // addr2line works on addresses in the file, so the load offset is taken off. A return address of
  // 0x555555556234 with a slide of 0x555555554000 becomes 0x2233. The 1 matters because a return
  // address points behind the call and may already belong to the next line or function.
  std::snprintf(
      linkTime, sizeof linkTime, "0x%llx",
      static_cast<unsigned long long>(parseHex(*frame->instructionAddress) - 1 - image.slide));
  const auto result = pexamo::test::runCommand({"addr2line", "-f", "-e", executable, linkTime});
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  // With -f the function name is printed on the first line and the source position on the second,
  // so only the text before the first line break is compared.
  EXPECT_EQ(result.stdoutText.substr(0, result.stdoutText.find('\n')), "sdkctx_chain_middle")
      << result.stdoutText;
  // The symbol address is where the function starts in this process, not the address inside it at
  // which the call was made.
  EXPECT_EQ(parseHex(*frame->symbolAddress),
            reinterpret_cast<std::uintptr_t>(&sdkctx_chain_middle));
}

TEST_F(LiveThreads, UnsymbolicatedTraceKeepsAddressesWithoutNames) {
  auto builder = symbolicatingBuilder();
  // The same call chain as in the test before, now without symbol lookup: the frames keep their
  // default name, yet still carry the addresses needed to name them later.
  builder->symbolicate = false;
  const auto trace = sdkctx_chain_outer(builder.get());
  ASSERT_FALSE(trace->frames.empty());
  for (const auto& frame : trace->frames) {
    EXPECT_EQ(frame->function, "<redacted>");
    EXPECT_TRUE(frame->instructionAddress.has_value());
  }
}

TEST_F(LiveThreads, AsyncUnsafeTraceNamesTheCallerToo) {
  const auto builder = symbolicatingBuilder();
  const RurereThreadInspector inspector(
      builder, std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto trace = inspector.stacktraceForCurrentThreadAsyncUnsafe();
  ASSERT_FALSE(trace->frames.empty());
  // The inspector's own frames are left out; its callers are named (mangled,
  // as the symbol tables hold them).
  const auto names = functions(trace->frames);
  EXPECT_FALSE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find("stacktraceForCurrentThreadAsyncUnsafe") != std::string::npos;
  })) << ::testing::PrintToString(names);
  // This is testing::Test::Run, which calls the test body. Finding it shows that the walk goes on
  // past the function that asked for the trace.
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find("_ZN7testing4Test3RunEv") != std::string::npos;
  })) << ::testing::PrintToString(names);
}

// A named thread spinning in sdkctx_spinning_worker until told to stop.
class SpinningThread final {
 public:
  // The order matters. The stop flag is cleared first, or a flag left by an earlier object would
  // end the new worker at once; the count is read before the thread starts, or its own increment
  // could be missed and the wait would run out.
  SpinningThread() {
    __atomic_store_n(&sdkctx_spin_stop, 0, __ATOMIC_RELEASE);
    const int before = __atomic_load_n(&sdkctx_spinning, __ATOMIC_ACQUIRE);
    thread_ = std::thread([] {
      ::pthread_setname_np(::pthread_self(), "sdkctx-spin");
      sdkctx_spinning_worker();
    });
    EXPECT_TRUE(pexamo::test::waitUntil(
        [&] { return __atomic_load_n(&sdkctx_spinning, __ATOMIC_ACQUIRE) > before; }));
  }
  // The flag must be set before the join, or the join would never return. It is shared by all
  // spinning workers, so two of these objects should not be alive together: the end of one stops
  // the other's thread too.
  ~SpinningThread() {
    __atomic_store_n(&sdkctx_spin_stop, 1, __ATOMIC_RELEASE);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Gives the first thread of that name, or null if there is none; callers check for null before
// they look inside.
std::shared_ptr<RurereThread> threadNamed(const std::vector<std::shared_ptr<RurereThread>>& threads,
                                          const std::string& name) {
  for (const auto& thread : threads) {
    if (thread->name == name) return thread;
  }
  return nullptr;
}

// The names the kernel shows for the process's threads.
std::set<std::string> taskNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read of its name; the read then fails and the
    // entry is passed over. Threads with equal names count once in the set.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

std::size_t taskCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A named thread blocked in sdkctx_blocked_outer until destroyed.
class BlockedThread final {
 public:
  BlockedThread() {
    EXPECT_EQ(::pipe(fds_), 0);
    // The read end is passed by value, while the thread id goes back through the object, which
    // therefore must not move while the thread runs.
    thread_ = std::thread([fd = fds_[0], this] {
      ::pthread_setname_np(::pthread_self(), "sdkctx-blocked");
      // Stored after the name has been set, so a waiter that sees an id other than 0 can also
      // count on the name.
      tid_.store(::gettid());
      sdkctx_blocked_outer(fd);
    });
    // Waits until the kernel shows the thread asleep (in read(2)).
    EXPECT_TRUE(pexamo::test::waitUntil([&] {
      const pid_t tid = tid_.load();
      if (tid == 0) return false;
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The line looks like "1234 (sdkctx-blocked) S ...": the state stands two characters after
      // the closing bracket. The search runs from the end because a thread's name may itself
      // contain brackets. The length is checked before the state is read, as the line is empty if
      // the file could not be read.
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }));
  }
  // Closing the write end makes the blocked read return 0, which lets the thread finish and the
  // join return. The read end is closed only after the join, since its number could otherwise be
  // given to another file while the thread still uses it.
  ~BlockedThread() {
    ::close(fds_[1]);
    thread_.join();
    ::close(fds_[0]);
  }

 private:
  int fds_[2] = {-1, -1};
  // Written by the new thread and polled by the constructor, hence atomic; 0 means that the thread
  // has not got that far yet.
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST_F(LiveThreads, AllThreadsWithStackTracesWhileTheOthersAreStopped) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer holds back the suspension signal while a thread waits in a "
                  "blocking call, so no other thread is stopped";
#endif
  // The constructor returns once the thread sleeps in its read, so the inspector meets it in a
  // known place.
  const BlockedThread blocked;
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto threads = inspector.getCurrentThreadsWithStackTrace();
  ASSERT_GE(threads.size(), 2u);

  // The test runs on the main thread: it comes first, is current, and has
  // its own trace.
  EXPECT_EQ(threads[0]->isMain, true);
  EXPECT_EQ(threads[0]->current, true);
  ASSERT_NE(threads[0]->stacktrace, nullptr);
  EXPECT_FALSE(threads[0]->stacktrace->frames.empty());

  const auto worker = threadNamed(threads, "sdkctx-blocked");
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->isMain, false);
  EXPECT_EQ(worker->current, false);
  EXPECT_EQ(worker->crashed, false);
  ASSERT_NE(worker->stacktrace, nullptr);
  const auto& frames = worker->stacktrace->frames;
  // Looks for the outer function and not for the worker: if the C library's read sets up no frame
  // of its own, the frame register still belongs to the worker, and the first return address found
  // through it lies in the outer function.
  const auto outer = indexOfFunction(frames, "sdkctx_blocked_outer");
  ASSERT_LT(outer, frames.size()) << ::testing::PrintToString(functions(frames));

  std::set<std::int64_t> ids;
  // Threads without an id would all enter as -1 and make the set smaller than the list, so the
  // check also notices missing ids.
  for (const auto& thread : threads) ids.insert(thread->threadId.value_or(-1));
  EXPECT_EQ(ids.size(), threads.size()) << "thread ids are distinct list positions";

  // The debug images of the threads hold the image of every named frame.
  const RurereDebugImageProvider provider;
  const auto images = provider.getDebugImagesForThreads(threads);
  std::set<std::string> imageAddresses;
  for (const auto& image : images) imageAddresses.insert(*image->imageAddress);
  EXPECT_EQ(imageAddresses.count(*frames[outer]->imageAddress), 1u);
  // Strictly fewer than all loaded images, which shows that the list was narrowed to those the
  // frames refer to.
  EXPECT_LT(images.size(), provider.getDebugImages().size());
}

#if !defined(PEXAMO_TSAN)
// ThreadSanitizer defers asynchronous signals to its own safe points, which a
// spinning thread never reaches.
TEST_F(LiveThreads, TheInnermostFrameIsWhereTheThreadWasStopped) {
  const SpinningThread spinning;
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto threads = inspector.getCurrentThreadsWithStackTrace();
  const auto worker = threadNamed(threads, "sdkctx-spin");
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(worker->stacktrace, nullptr);
  const auto& frames = worker->stacktrace->frames;
  ASSERT_FALSE(frames.empty());
  // Frames run from outermost to innermost, so the last one is where the signal met the thread.
  // The spin loop calls nothing, so that can only be the worker itself once it is counted as
  // spinning.
  EXPECT_EQ(frames.back()->function, "sdkctx_spinning_worker")
      << ::testing::PrintToString(functions(frames));
  EXPECT_EQ(frames.back()->inApp, true);
}
#endif

TEST_F(LiveThreads, CallersFromOtherThreadsGetTheMainThreadFirst) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer holds back the suspension signal while a thread waits in a "
                  "blocking call, so no other thread is stopped";
#endif
  const BlockedThread blocked;
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  // These are filled by the calling thread and read here only after its join, so they need no
  // lock.
  std::vector<std::shared_ptr<RurereThread>> withTraces;
  std::vector<std::shared_ptr<RurereThread>> namesOnly;
  std::size_t tasksBefore = 0;
  std::size_t tasksAfter = 0;
  std::set<std::string> kernelNames;
  std::thread caller([&] {
    ::pthread_setname_np(::pthread_self(), "sdkctx-caller");
    withTraces = inspector.getCurrentThreadsWithStackTrace();
    // The process may gain or lose threads while it is being listed. Counts and names are
    // therefore taken on both sides of the call, and the names are merged so that a thread seen on
    // only one side is still known.
    tasksBefore = taskCount();
    kernelNames = taskNames();
    namesOnly = inspector.getCurrentThreads();
    kernelNames.merge(taskNames());
    tasksAfter = taskCount();
  });
  caller.join();

  // Names only lists every thread; with traces, only those that stopped in
  // time (a sanitizer may hold the signal back from a waiting main thread).
  ASSERT_FALSE(namesOnly.empty());
  EXPECT_EQ(namesOnly[0]->isMain, true);
  for (const auto* threads : {&withTraces, &namesOnly}) {
    ASSERT_FALSE(threads->empty());
    // Starts at 1 because the first place may hold the main thread. In the list with traces that
    // thread can be absent, so the loop demands only that it appears nowhere later.
    for (std::size_t i = 1; i < threads->size(); ++i) {
      EXPECT_NE((*threads)[i]->isMain, true) << "the main thread comes first";
    }
    const auto self = threadNamed(*threads, "sdkctx-caller");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->current, true);
    ASSERT_NE(self->stacktrace, nullptr);
    EXPECT_FALSE(self->stacktrace->frames.empty());
    // Exactly one thread is current in each list, and the check by name above has shown that it is
    // the caller and not the main thread.
    EXPECT_EQ(std::count_if(threads->begin(), threads->end(),
                            [](const auto& t) { return t->current == true; }),
              1);
  }
  // Names only: no one else has a trace, and every thread of the process is
  // listed.
  for (const auto& thread : namesOnly) {
    if (thread->current != true) {
      EXPECT_EQ(thread->stacktrace, nullptr);
    }
  }
  EXPECT_NE(threadNamed(namesOnly, "sdkctx-blocked"), nullptr);
  EXPECT_NE(threadNamed(withTraces, "sdkctx-blocked"), nullptr);
  // The sizes are compared only if the count was the same before and after; otherwise a thread
  // came or went and no exact number can be expected.
  if (tasksBefore == tasksAfter) {
    EXPECT_EQ(namesOnly.size(), tasksBefore);
  }
  // Every name is the one the kernel shows for a thread of the process.
  for (const auto& thread : namesOnly) {
    if (thread->name) {
      EXPECT_EQ(kernelNames.count(*thread->name), 1u) << *thread->name;
    }
  }
}

TEST_F(LiveThreads, ThreadNamesThatAreNotUtf8AreRepaired) {
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool release = false;
  std::thread odd([&] {
    ::pthread_setname_np(::pthread_self(), "odd\xFFname");
    // The name is set before this flag, so the main thread cannot list the threads while the odd
    // name is still missing. The thread then waits, because a finished one would no longer be
    // listed.
    std::unique_lock lock(mutex);
    named = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    // One condition variable serves both directions; each side waits for its own flag, so a
    // wake-up meant for the other side does no harm.
    changed.wait(lock, [&] { return named; });
  }
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto threads = inspector.getCurrentThreads();
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The thread is joined before the checks, since a std::thread destroyed while still joinable
  // ends the process. The names have already been copied into the list.
  odd.join();
  // The single byte 0xFF turns into the three bytes of the replacement character, with the text on
  // both sides kept.
  EXPECT_NE(threadNamed(threads, "odd\xEF\xBF\xBDname"), nullptr);
  for (const auto& thread : threads) {
    if (thread->name) {
      EXPECT_TRUE(is_valid_utf8(*thread->name));
    }
  }
}

TEST_F(LiveThreads, MoreThanSeventyThreadsListOnlyTheCaller) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  std::vector<std::thread> crowd;
  // Declared after the mutex, the condition variable and the threads, so it runs before they are
  // destroyed, even when a failed ASSERT leaves the test early. Without it the waiting threads
  // would still be joinable at their destruction, which ends the process.
  const pexamo::test::AtScopeExit releaseCrowd(
      [&] { pexamo::test::releaseAndJoin(mutex, released, release, crowd); });
  // 75 threads and the caller make 76, above the limit of seventy named in the test.
  for (int i = 0; i < 75; ++i) {
    crowd.emplace_back([&] {
      started.fetch_add(1);
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
  }
  // The count goes up before a thread takes the lock, so some may not be waiting yet. That is
  // enough here, as only the number of living threads matters.
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return started.load() == 75; }));
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto threads = inspector.getCurrentThreadsWithStackTrace();
  // The crowd is let go before the checks. The guard calls the same helper again at the end of the
  // scope, so the helper has to cope with threads that are already joined.
  pexamo::test::releaseAndJoin(mutex, released, release, crowd);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]->current, true);
}

TEST_F(LiveThreads, TwentyThreadsParkedInAConditionWaitEachGiveTheirInstructionPointer) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  // Sized in advance so that each thread writes to its own element without a lock; a vector
  // growing meanwhile would move the elements away under the writers.
  std::vector<pid_t> tids(20, 0);
  std::vector<std::thread> parked;
  const pexamo::test::AtScopeExit releaseParked(
      [&] { pexamo::test::releaseAndJoin(mutex, released, release, parked); });
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop changes it while threads start. The longest
    // name, "sdkctx-park-19", has 14 characters and fits the 15 that Linux allows for a thread
    // name.
    parked.emplace_back([&, i] {
      ::pthread_setname_np(::pthread_self(), ("sdkctx-park-" + std::to_string(i)).c_str());
      // Written before the counter goes up, so once the counter shows 20 all ids can be read here.
      tids[static_cast<std::size_t>(i)] = ::gettid();
      started.fetch_add(1);
      sdkctx_parked_worker(&mutex, &released, &release);
    });
  }
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return started.load() == 20; }));
  // Each is asleep in the kernel, inside its wait.
  ASSERT_TRUE(pexamo::test::waitUntil([&] {
    // The counter goes up before the wait begins, so it alone does not prove that a thread sleeps.
    // Every thread must show state "S" in the same pass; one that does not makes the whole check
    // start again.
    for (const pid_t tid : tids) {
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      // Reading the state at close + 2 needs at least close + 3 characters. A file that could not
      // be read gives an empty text and counts as not yet asleep.
      if (close == std::string::npos || text.size() < close + 3 || text[close + 2] != 'S') {
        return false;
      }
    }
    return true;
  }));
  RurereThreadInspector inspector(symbolicatingBuilder(),
                                  std::make_shared<RurereCrashDefaultMachineContextWrapper>());
  const auto threads = inspector.getCurrentThreadsWithStackTrace();
  // The traces are already taken, so the threads can go before the many checks below.
  pexamo::test::releaseAndJoin(mutex, released, release, parked);

  for (int i = 0; i < 20; ++i) {
    const std::string name = "sdkctx-park-" + std::to_string(i);
    const auto thread = threadNamed(threads, name);
    ASSERT_NE(thread, nullptr) << name;
    ASSERT_NE(thread->stacktrace, nullptr) << name;
    const auto& frames = thread->stacktrace->frames;
    ASSERT_FALSE(frames.empty()) << name;
    // Outermost first: the last frame is where the thread waits, inside the
    // C library's wait.
    const auto& innermost = frames.back();
    // A missing address is read as "0x0" and fails this check by name, where parsing an absent
    // value would throw.
    EXPECT_NE(parseHex(innermost->instructionAddress.value_or("0x0")), 0u) << name;
    ASSERT_TRUE(innermost->package.has_value()) << name;
    // Looks for a part of the path, so a versioned file such as "/usr/lib/libc.so.6" matches in
    // whatever directory it lies.
    EXPECT_NE(innermost->package->find("libc.so"), std::string::npos) << *innermost->package;
#if !defined(PEXAMO_TSAN)
    // A stopped thread's walk leads out of the C library to the worker.
    EXPECT_LT(indexOfFunction(frames, "sdkctx_parked_worker"), frames.size())
        << name << ": " << ::testing::PrintToString(functions(frames));
#endif
  }
}

// The build id that readelf -n prints for a file, lower-case hex.
std::string readelfBuildId(const std::string& file) {
  // Gives an empty string when the output has no build id line, including when the command fails;
  // the caller's check of the length then reports the file. Otherwise the result is the text from
  // behind the marker up to the end of that line.
  const auto result = pexamo::test::runCommand({"readelf", "-n", file});
  const std::string marker = "Build ID: ";
  const auto at = result.stdoutText.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return result.stdoutText.substr(start, result.stdoutText.find('\n', start) - start);
}

std::string hexOfDebugId(std::string debugId) {
  std::erase(debugId, '-');
  // Together with the removed dashes this turns "01234567-89AB-..." into the plain lower-case
  // digits that readelf prints. The character goes through unsigned char because tolower is
  // undefined for negative values.
  std::transform(debugId.begin(), debugId.end(), debugId.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return debugId;
}

TEST_F(LiveThreads, DebugImagesCarryTheBuildIdsReadelfShows) {
  const RurereDebugImageProvider provider;
  const auto images = provider.getDebugImages();
  ASSERT_FALSE(images.empty());
  const auto executable = std::filesystem::canonical("/proc/self/exe").string();
  int compared = 0;
  bool sawExecutable = false;
  for (const auto& image : images) {
    EXPECT_EQ(image->type, "elf");
    ASSERT_TRUE(image->imageAddress.has_value());
    // "0x" and sixteen digits make 18 characters.
    EXPECT_EQ(image->imageAddress->size(), 18u);
    if (!image->codeFile || !image->debugID) continue;
    // Passes over images with a name but no file on disk, such as the kernel's vdso, since readelf
    // would have nothing to open.
    if (!std::filesystem::is_regular_file(*image->codeFile)) continue;
    const auto buildId = readelfBuildId(*image->codeFile);
    ASSERT_GE(buildId.size(), 32u) << *image->codeFile;
    // A debug id holds 16 bytes, which are 32 hex digits, while a build id may be longer: of a
    // 20-byte id with 40 digits only the first 32 are compared. The check before this one makes
    // sure that there are that many.
    EXPECT_EQ(hexOfDebugId(*image->debugID), buildId.substr(0, 32)) << *image->codeFile;
    // 32 digits and four dashes.
    EXPECT_EQ(image->debugID->size(), 36u);
    EXPECT_EQ(image->debugID->find_first_of("abcdef"), std::string::npos) << "upper case";
    sawExecutable = sawExecutable || *image->codeFile == executable;
    ++compared;
  }
  // The loop skips images in several places, so this and the count below make sure that it did not
  // pass by comparing nothing.
  EXPECT_TRUE(sawExecutable);
  EXPECT_GE(compared, 2) << "the executable and at least the C library";
}

// A fixed list of images.
class FixedImages final : public RurereCrashBinaryImageProvider {
 public:
  // Takes over the records but not what they point to: names and ids must outlive the provider.
  explicit FixedImages(std::vector<RurereCrashBinaryImage> images) : images_(std::move(images)) {}
  std::uint32_t getImageCount() const override {
    return static_cast<std::uint32_t>(images_.size());
  }
  // An index past the end gives an empty record instead of reading outside the list. The flag
  // makes no difference to a fixed list.
  RurereCrashBinaryImage getBinaryImage(std::uint32_t index, bool) const override {
    return index < images_.size() ? images_[index] : RurereCrashBinaryImage{};
  }

 private:
  std::vector<RurereCrashBinaryImage> images_;
};

TEST(DebugImageProvider, FillsRecordsAndSelectsThemByFrameImage) {
  static const std::uint8_t uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                        0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  RurereCrashBinaryImage withAll{};
  withAll.address = 0x7f0000000000;
  withAll.vmAddress = 0x1000;
  withAll.size = 0x2000;
  withAll.name = "/usr/lib/libexample.so";
  withAll.uuid = uuid;
  // Only the address is set, to show which fields of a debug image are then left out and which are
  // kept as zero.
  RurereCrashBinaryImage bare{};
  bare.address = 0x400000;
  const RurereDebugImageProvider provider(
      std::make_shared<FixedImages>(std::vector<RurereCrashBinaryImage>{withAll, bare}));

  const auto images = provider.getDebugImages();
  ASSERT_EQ(images.size(), 2u);
  // The 16 bytes are written in the order they are stored, in groups of 4, 2, 2, 2 and 6, without
  // any swapping.
  EXPECT_EQ(images[0]->debugID, "01234567-89AB-CDEF-FEDC-BA9876543210");
  EXPECT_EQ(images[0]->imageAddress, "0x00007f0000000000");
  EXPECT_EQ(images[0]->imageVmAddress, "0x0000000000001000");
  EXPECT_EQ(images[0]->imageSize, 0x2000u);
  EXPECT_EQ(images[0]->codeFile, "/usr/lib/libexample.so");
  EXPECT_FALSE(images[1]->debugID.has_value());
  EXPECT_FALSE(images[1]->imageVmAddress.has_value()) << "a zero VM address is left out";
  EXPECT_FALSE(images[1]->codeFile.has_value());
  // A size of zero is kept as a value, in contrast to the zero VM address, which is dropped.
  EXPECT_EQ(images[1]->imageSize, 0u);

  auto frame = std::make_shared<RurereFrame>();
  frame->imageAddress = "0x0000000000400000";
  auto unknown = std::make_shared<RurereFrame>();
  unknown->imageAddress = "0x0000000000999000";
  auto noImage = std::make_shared<RurereFrame>();
  // The image is named by two of the four frames but selected once. An address that matches no
  // image and a frame without an image address add nothing.
  const auto selected = provider.getDebugImagesForFrames({frame, unknown, noImage, frame});
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]->imageAddress, "0x0000000000400000");

  auto thread = std::make_shared<RurereThread>(0);
  thread->stacktrace = std::make_shared<RurereStacktrace>(
      std::vector<std::shared_ptr<RurereFrame>>{frame}, std::nullopt);
  // A thread without a stack trace adds no images and must not be followed through its null
  // pointer.
  auto withoutTrace = std::make_shared<RurereThread>(1);
  EXPECT_EQ(provider.getDebugImagesForThreads({thread, withoutTrace}).size(), 1u);

  // Without a source of images the provider gives an empty list, and a null id gives no value
  // rather than a text of zeros.
  EXPECT_TRUE(RurereDebugImageProvider(nullptr).getDebugImages().empty());
  EXPECT_EQ(RurereDebugImageProvider::convertUUID(nullptr), std::nullopt);
}

}  // namespace

}  // namespace rurere
