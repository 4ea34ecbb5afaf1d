// The crash recorder's tools against the raw libraries doing the same work:
// JSON writing and reading against nlohmann-json, a stack capture against
// the C library's backtrace(), a safe memory copy against memcpy. Prints
// the ratios at the end; then, in interleaved rounds, a stack capture
// through the frames of a library opened with dlopen against backtrace()
// through the same frames, the same capture through the nameless frames of
// a plugin with each frame named against backtrace() and dladdr(), a caught throw with the
// thrown-exception monitor on against off, and a fault's way to the process's end with the recorder
// installed against without it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "bench/rurere_crash/fault_to_report.h"
#include "bench/rurere_crash/interleaved_rounds.h"
#include "telemetry/rurere_crash/recording/monitors/thrown_exception_monitor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

namespace {

// A report-like document: threads with frames of addresses and names.
nlohmann::ordered_json sampleDocument() {
  nlohmann::ordered_json report;
  report["report"] = {{"id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, {"timestamp", 1781234567}};
  auto threads = nlohmann::ordered_json::array();
  for (int t = 0; t < 8; ++t) {
    auto frames = nlohmann::ordered_json::array();
    for (int f = 0; f < 30; ++f) {
      // Addresses step by 64 bytes: frame 0 gets 0x7f0000001000 and frame 29 gets 0x7f0000001000 +
      // 1856 = 0x7f0000001740. Eight threads of 30 frames give 240 such objects.
      frames.push_back(
          {{"instruction_addr", 0x7f0000001000ULL + static_cast<unsigned long long>(f * 64)},
           {"symbol_name", "rurere::SomeClass::someMethod(int)"},
           {"object_name", "/usr/lib/x86_64-linux-gnu/libexample.so.1"}});
    }
    threads.push_back({{"index", t}, {"crashed", t == 0}, {"name", "worker"}, {"frames", frames}});
  }
  report["threads"] = threads;
  return report;
}

// Holds one encoded document: 1 << 20 is 1048576 bytes, and used counts the bytes filled from the
// start. used must go back to 0 before the next document, since appendFixed writes at data + used.
struct FixedBuffer {
  char data[1 << 20];
  int used = 0;
};

// Output callback for the recorder's encoder. A piece that would pass the end is refused whole,
// before the copy, so used stays within 0..1048576: at used = 1048570 a length of 6 still fits and
// 7 returns the error code. No terminating zero is written; used is the length.
int appendFixed(const char* bytes, int length, void* userData) {
  auto* buffer = static_cast<FixedBuffer*>(userData);
  if (buffer->used + length > static_cast<int>(sizeof buffer->data))
    return RurereCrashJSON_ERROR_DATA_TOO_LONG;
  std::memcpy(buffer->data + buffer->used, bytes, static_cast<std::size_t>(length));
  buffer->used += length;
  return 0;
}

// Walks the nlohmann document depth first and replays it as encoder calls, so both libraries write
// the same content. A container's begin call must be matched by json_end_container after its
// members, which the recursion ensures. name is the member's key, or null for the root and for
// array elements.
void encodeWithRecorder(RurereCrashJSONEncodeContext* context, const char* name,
                        const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      json_begin_object(context, name);
      for (const auto& [key, member] : value.items())
        encodeWithRecorder(context, key.c_str(), member);
      json_end_container(context);
      break;
    case nlohmann::json::value_t::array:
      json_begin_array(context, name);
      for (const auto& element : value) encodeWithRecorder(context, nullptr, element);
      json_end_container(context);
      break;
    case nlohmann::json::value_t::string: {
      // get_ref reads the string in place; get<std::string>() would add a copy to the recorder's
      // side of the ratio.
      const auto& text = value.get_ref<const std::string&>();
      json_add_string(context, name, text.data(), static_cast<int>(text.size()));
      break;
    }
    case nlohmann::json::value_t::boolean:
      json_add_boolean(context, name, value.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      json_add_unsigned_integer(context, name, value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      json_add_integer(context, name, value.get<std::int64_t>());
      break;
    default:
      json_add_null(context, name);
      break;
  }
}

void BM_RecorderJSONEncode(benchmark::State& state) {
  const auto document = sampleDocument();
  static FixedBuffer buffer;
  for (auto _ : state) {
    // Without this reset the text would pile up across iterations until appendFixed refused it.
    buffer.used = 0;
    RurereCrashJSONEncodeContext context;
    json_begin_encode(&context, false, appendFixed, &buffer);
    encodeWithRecorder(&context, nullptr, document);
    benchmark::DoNotOptimize(buffer.used);
  }
}
BENCHMARK(BM_RecorderJSONEncode);

void BM_NlohmannDump(benchmark::State& state) {
  const auto document = sampleDocument();
  for (auto _ : state) {
    std::string text = document.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_NlohmannDump);

int countElement(const char*, void* userData) {
  ++*static_cast<int*>(userData);
  return 0;
}

// Does little more than count, so that the timing is the parser's and not the handler's. Entries
// are positional and must follow the order of the struct's fields. The last two, which take
// userData alone, add nothing to the count.
const RurereCrashJSONDecodeCallbacks kCounting = {
    [](const char*, bool, void* u) { return countElement(nullptr, u); },
    [](const char*, double, void* u) { return countElement(nullptr, u); },
    [](const char*, std::int64_t, void* u) { return countElement(nullptr, u); },
    [](const char*, std::uint64_t, void* u) { return countElement(nullptr, u); },
    countElement,
    [](const char*, const char*, void* u) { return countElement(nullptr, u); },
    countElement,
    countElement,
    [](void*) { return 0; },
    [](void*) { return 0; },
};

void BM_RecorderJSONDecode(benchmark::State& state) {
  const std::string text = sampleDocument().dump();
  char buffer[4000];
  for (auto _ : state) {
    int elements = 0;
    json_decode(text.data(), static_cast<int>(text.size()), buffer, sizeof buffer, &kCounting,
                &elements, nullptr);
    benchmark::DoNotOptimize(elements);
  }
}
BENCHMARK(BM_RecorderJSONDecode);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = sampleDocument().dump();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed.size());
  }
}
BENCHMARK(BM_NlohmannParse);

// Descends depth calls before it captures, so the walk has a stack of some depth to cross. The
// calls add one each on the way back: with depth 20 and a walk of 30 frames the result is 50, so
// depth 0 yields the bare frame count.
__attribute__((noinline)) int captureWithCursor(int depth) {
  if (depth > 0) return captureWithCursor(depth - 1) + 1;
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  int frames = 0;
  while (cursor.advanceCursor(&cursor)) ++frames;
  return frames;
}

// Mirrors captureWithCursor with the same recursion, so both walks start from like stacks.
// backtrace() stops at 97 addresses, so a deeper stack would be counted as 97.
__attribute__((noinline)) int captureWithBacktrace(int depth) {
  if (depth > 0) return captureWithBacktrace(depth - 1) + 1;
  void* addresses[97];
  return ::backtrace(addresses, 97);
}

void BM_SelfThreadCursor(benchmark::State& state) {
  unwind_learn_own_stack();  // as the SDK's current-thread traces do
  for (auto _ : state) benchmark::DoNotOptimize(captureWithCursor(20));
}
BENCHMARK(BM_SelfThreadCursor);

void BM_Backtrace(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(captureWithBacktrace(20));
}
BENCHMARK(BM_Backtrace);

void BM_SafeCopy(benchmark::State& state) {
  char source[256] = {1};
  char target[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(mem_copy_safely(source, target, sizeof target));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SafeCopy);

// Nothing reads target, so without DoNotOptimize and ClobberMemory the compiler could drop the
// copy and time an empty loop. The constant size also lets it expand memcpy inline, so the
// baseline may contain no library call.
void BM_Memcpy(benchmark::State& state) {
  char source[256] = {1};
  char target[256];
  for (auto _ : state) {
    std::memcpy(target, source, sizeof target);
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy);

// Ten frames of an opened library (bench_opened_library.cpp) between two of
// the program's: what a capture on a plugin's thread walks through.
using Descend = int (*)(int, int (*)(void*), void*);

int captureWithCursorHere(void*) {
  return captureWithCursor(0);
}

int captureWithBacktraceHere(void*) {
  return captureWithBacktrace(0);
}

// Returns the capture's count plus 10, as the ten nested descend calls add one each on the way
// back; callers that want the frame count subtract it.
__attribute__((noinline)) int throughLibrary(Descend descend, int (*capture)(void*)) {
  const int frames = descend(10, capture, nullptr);
  asm volatile("" ::: "memory");  // keeps the call a call
  return frames;
}

// 31 interleaved rounds of `operations` captures through the library's
// frames each way: the raw library's, then the stack cursor's.
pexamo::bench::InterleavedResult interleaveThrough(Descend descend, int operations,
                                                   int (*raw)(void*), int (*cursor)(void*)) {
  const auto repeat = [descend](int (*capture)(void*)) {
    return [descend, capture](int count) {
      for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(throughLibrary(descend, capture));
    };
  };
  return pexamo::bench::runInterleaved(31, operations, repeat(raw), repeat(cursor));
}

void compareCaptureThroughOpenedLibrary() {
  void* library = ::dlopen(RURERE_CRASH_BENCH_OPENED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // A failed dlopen and a missing symbol both end as a null descend, so one check covers them and
  // dlerror() gives the reason for either.
  const auto descend =
      library == nullptr
          ? nullptr
          : reinterpret_cast<Descend>(::dlsym(library, "bench_opened_library_descend"));
  if (descend == nullptr) {
    std::printf("\nStack capture through an opened library: cannot open it (%s)\n", ::dlerror());
    return;
  }
  unwind_learn_own_stack();
  // Both walks must go all the way through the library for the figures to
  // compare like with like.
  std::printf("\nFrames captured through the opened library: backtrace() %d, stack cursor %d\n",
              throughLibrary(descend, captureWithBacktraceHere) - 10,
              throughLibrary(descend, captureWithCursorHere) - 10);
  const auto result =
      interleaveThrough(descend, 4000, captureWithBacktraceHere, captureWithCursorHere);
  pexamo::bench::printInterleaved("Stack capture through ten frames of an opened library",
                                  "backtrace()", "stack cursor", result);
  ::dlclose(library);
}

// The same capture with every frame named, as the SDK's traces of the
// current thread name them (symbolicate_with_dladdr, inside a read section
// of the image cache), against backtrace() with dladdr() on each address.
// Through a plugin whose frames have no dynamic names: the cache knows
// their image but finds no name.
struct NamedFrames {
  int frames = 0;
  int inImages = 0;
  int named = 0;
};

// Names while walking: a frame is symbolicated as soon as the cursor reaches it, and the
// comparisons add 1 for a name that was found and 0 otherwise. The read scope lasts until the
// return, so it covers both the advancing and the reading of the names.
__attribute__((noinline)) NamedFrames captureAndNameWithCursor() {
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  cursor.symbolicate = symbolicate_with_dladdr;
  const BinaryImageCacheReadScope section;
  NamedFrames result;
  while (cursor.advanceCursor(&cursor)) {
    ++result.frames;
    cursor.symbolicate(&cursor);
    result.inImages += cursor.stackEntry.imageName != nullptr;
    result.named += cursor.stackEntry.symbolName != nullptr;
  }
  return result;
}

// Captures the addresses first and names them in a second pass. An address dladdr() cannot place
// counts as a frame alone, so frames >= inImages >= named.
__attribute__((noinline)) NamedFrames captureAndNameWithBacktrace() {
  void* addresses[97];
  NamedFrames result;
  result.frames = ::backtrace(addresses, 97);
  for (int i = 0; i < result.frames; ++i) {
    Dl_info info{};
    // A return address points behind the call, which for a call at a function's very end may
    // already be the next function. One byte less lies within the call: for a five-byte call at
    // 0x1000 that returns to 0x1005, 0x1004 is looked up.
    if (::dladdr(static_cast<char*>(addresses[i]) - 1, &info) == 0) continue;
    ++result.inImages;
    result.named += info.dli_sname != nullptr;
  }
  return result;
}

// Carries the three counts out of the capture, since the callback passes back just an int through
// descend. The next capture overwrites it, so it must be copied before that. Unlike
// throughLibrary's result it has no 10 added.
NamedFrames lastNamed;

int captureAndNameWithCursorHere(void*) {
  lastNamed = captureAndNameWithCursor();
  return lastNamed.frames;
}

int captureAndNameWithBacktraceHere(void*) {
  lastNamed = captureAndNameWithBacktrace();
  return lastNamed.frames;
}

void compareNamedCaptureThroughNamelessPlugin() {
  void* library = ::dlopen(RURERE_CRASH_BENCH_NAMELESS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  using Entry = void* (*)();
  const auto entry =
      library == nullptr
          ? nullptr
          : reinterpret_cast<Entry>(::dlsym(library, "bench_nameless_plugin_descend"));
  if (entry == nullptr) {
    std::printf("\nNamed capture through a nameless plugin: cannot open it (%s)\n", ::dlerror());
    return;
  }
  const auto descend = reinterpret_cast<Descend>(entry());
  // The plugin is loaded before the cache starts and closed after it stops, so its loading and
  // unloading fall outside the cache's running time. One capture each way is made first for the
  // printed counts, which show whether both walks saw the same frames before their times are
  // compared.
  binary_image_cache_start();
  unwind_learn_own_stack();
  throughLibrary(descend, captureAndNameWithBacktraceHere);
  const NamedFrames raw = lastNamed;
  throughLibrary(descend, captureAndNameWithCursorHere);
  const NamedFrames cursor = lastNamed;
  std::printf(
      "\nFrames through the nameless plugin (frames, in an image, named):\n"
      "  backtrace() + dladdr() %d, %d, %d; stack cursor %d, %d, %d\n",
      raw.frames, raw.inImages, raw.named, cursor.frames, cursor.inImages, cursor.named);
  const auto result = interleaveThrough(descend, 2000, captureAndNameWithBacktraceHere,
                                        captureAndNameWithCursorHere);
  pexamo::bench::printInterleaved(
      "Named stack capture through ten nameless frames of an opened plugin",
      "backtrace() + dladdr()", "stack cursor", result);
  binary_image_cache_stop();
  ::dlclose(library);
}

// A throw ten calls below its catch, as an application's error path makes
// one.
__attribute__((noinline)) void throwAtDepth(int depth) {
  if (depth > 0) {
    throwAtDepth(depth - 1);
    // Work after the call keeps it from becoming a tail call, so the ten frames are there for the
    // exception to unwind.
    benchmark::DoNotOptimize(depth);
    return;
  }
  throw std::runtime_error("caught");
}

void caughtThrows(int count) {
  for (int i = 0; i < count; ++i) {
    try {
      throwAtDepth(10);
    } catch (const std::exception& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}

// Switches the monitor inside the batches: off before the first kind, on before the second and off
// again after it, so the rounds leave it disabled. The switching is paid once per batch, spread
// over its throws.
void compareCaughtThrows() {
  const RurereCrashMonitorAPI* monitor = rurerecrashcm_cppexception_getAPI();
  const auto result = pexamo::bench::runInterleaved(
      21, 20000,
      [monitor](int count) {
        monitor->setEnabled(false);
        caughtThrows(count);
      },
      [monitor](int count) {
        monitor->setEnabled(true);
        caughtThrows(count);
        monitor->setEnabled(false);
      });
  pexamo::bench::printInterleaved("Caught throw, thrown-exception monitor off vs on", "monitor off",
                                  "monitor on", result);
}

// --capture-only runs only the captures through opened libraries;
// --fault-only skips everything but the fault rounds; --fault-threads=N and
// --fault-rounds=N narrow them (for profiling one case); --fault-print-rounds
// prints every round.
struct FaultOptions {
  bool only = false;
  bool captureOnly = false;
  bool printRounds = false;
  int rounds = 31;
  std::vector<int> threads{10, 100};
};

// Takes this program's own flags out of argv and closes the gaps, so benchmark::Initialize sees
// just the rest. kept starts at 1 to leave the program name and cannot pass index, so no unread
// entry is overwritten. With {prog, --fault-rounds=5, --benchmark_filter=JSON}, argc becomes 2 and
// argv[1] the filter.
FaultOptions takeFaultOptions(int* argc, char** argv) {
  FaultOptions options;
  int kept = 1;
  for (int index = 1; index < *argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--fault-only") {
      options.only = true;
    } else if (argument == "--capture-only") {
      options.captureOnly = true;
    } else if (argument == "--fault-print-rounds") {
      options.printRounds = true;
    } else if (argument.rfind("--fault-threads=", 0) == 0) {
      // 16 is the length of "--fault-threads=", so "--fault-threads=50" leaves "50", and the
      // default pair 10, 100 becomes the single entry 50.
      options.threads = {std::atoi(argument.c_str() + 16)};
    } else if (argument.rfind("--fault-rounds=", 0) == 0) {
      // The prefix has 15 characters. A count of 0, a negative one or text that atoi() reads as 0
      // becomes one round.
      options.rounds = std::max(1, std::atoi(argument.c_str() + 15));
    } else {
      argv[kept++] = argv[index];
    }
  }
  *argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const FaultOptions faultOptions = takeFaultOptions(&argc, argv);
  // --fault-only wins when --capture-only is given too. Both modes return before
  // benchmark::Initialize, so the remaining arguments have no effect in them.
  if (faultOptions.only) {
    pexamo::bench::runFaultToReportBench(faultOptions.rounds, faultOptions.threads,
                                         faultOptions.printRounds);
    return 0;
  }
  if (faultOptions.captureOnly) {
    compareCaptureThroughOpenedLibrary();
    compareNamedCaptureThroughNamelessPlugin();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  pexamo::bench::RatioReporter reporter([](const pexamo::bench::RatioReporter& r) {
    std::printf("\nRatios (recorder / raw library, lower is faster):\n");
    std::printf("  JSON encode  vs nlohmann dump:  %.2f\n",
                r.ratio("BM_RecorderJSONEncode", "BM_NlohmannDump"));
    std::printf("  JSON decode  vs nlohmann parse: %.2f\n",
                r.ratio("BM_RecorderJSONDecode", "BM_NlohmannParse"));
    std::printf("  stack capture vs backtrace():   %.2f\n",
                r.ratio("BM_SelfThreadCursor", "BM_Backtrace"));
    std::printf("  safe copy    vs memcpy:         %.2f\n", r.ratio("BM_SafeCopy", "BM_Memcpy"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compareCaptureThroughOpenedLibrary();
  compareNamedCaptureThroughNamelessPlugin();
  compareCaughtThrows();
  pexamo::bench::runFaultToReportBench(faultOptions.rounds, faultOptions.threads,
                                       faultOptions.printRounds);
  return 0;
}
