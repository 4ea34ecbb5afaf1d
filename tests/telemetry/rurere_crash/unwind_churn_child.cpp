// Opens and closes a library in a loop on one thread while the main thread
// walks and names the library's code as the SDK does while the program
// runs: a step of the stack walker from an instruction of the library (its
// call-frame information), the live traces' naming of that instruction, and
// the in-app decision for a class of the library. Runs for as many seconds
// as its argument says; exits 0 when nothing faulted and prints how often
// each kind of look met the library loaded. A third argument ("walk",
// "name" or "inApp", joined by commas) makes only the looks it names.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cfi_unwinder.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"
#include "tests/telemetry/rurere_crash/library_churn.h"
#include "tests/telemetry/rurere_crash/unwind_plugin.h"

namespace {

std::atomic<std::uintptr_t> returnIntoLibrary{0};

// Called from inside the library: its return address lies in the library's
// inner function, past that function's prologue.
__attribute__((noinline)) int recordReturnAddress(void*) {
  returnIntoLibrary.store(
      reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <library> <seconds> [looks]\n", argv[0]);
    return 2;
  }
  const char* const library = argv[1];
  const std::string looks = argc > 3 ? argv[3] : "walk,name,inApp";
  const bool walk = looks.find("walk") != std::string::npos;
  const bool name = looks.find("name") != std::string::npos;
  const bool classes = looks.find("inApp") != std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  // As the SDK's live traces do; learns the images that are never unloaded.
  unwind_learn_own_stack();
  binary_image_cache_start();
  std::string fileName = library;
  fileName = fileName.substr(fileName.rfind('/') + 1);
  const rurere::RurereInAppLogic inApp({fileName.substr(0, fileName.find('.'))}, {});

  std::atomic<const std::type_info*> libraryType{nullptr};
  std::atomic<int> failures{0};
  pexamo::test::LibraryChurn churn(library, [&libraryType](void* handle) {
    const auto outer =
        reinterpret_cast<RurereUnwindPluginCall>(::dlsym(handle, kRurereUnwindPluginOuter));
    const auto type =
        reinterpret_cast<RurereUnwindPluginType>(::dlsym(handle, kRurereUnwindPluginType));
    if (outer != nullptr) outer(recordReturnAddress, nullptr);
    if (type != nullptr) libraryType.store(type());
  });

  // A stack for the walker to read: every word holds a return address into
  // this program, so that a step by the library's call-frame information
  // lands here, past the frame it describes.
  std::uintptr_t stack[128];
  for (auto& word : stack) word = reinterpret_cast<std::uintptr_t>(&recordReturnAddress) + 4;
  const auto low = reinterpret_cast<std::uintptr_t>(stack);
  const std::uintptr_t high = low + sizeof stack;
  const std::uintptr_t stackPointer = low + 64;

  long rounds = 0;
  long described = 0;
  long named = 0;
  long inAppAnswers = 0;
  while (std::chrono::steady_clock::now() < deadline && failures.load() == 0 && !churn.failed()) {
    if (++rounds % 64 == 0) binary_image_cache_refresh();
    const std::uintptr_t pc = returnIntoLibrary.load();
    if (pc == 0) continue;

    RurereCrashUnwindCursor cursor;
    cfi_unwind_init_with_registers(&cursor, pc, stackPointer, 0, low, high);
    // Only the library's rules move the stack pointer past the return
    // address (a step without them pops one word, or nothing).
    if (walk && cfi_unwind_step(&cursor) && cfi_unwind_stack_pointer(&cursor) > stackPointer + 8) {
      ++described;
    }

    // The names, read in full as the stack-entry mapper copies them.
    RurereCrashStackCursor entry;
    stack_cursor_init(&entry, nullptr, nullptr);
    entry.stackEntry.address = pc;
    entry.stackEntry.isInstructionAddress = true;
    if (name && symbolicate_with_dladdr(&entry)) {
      if (entry.stackEntry.imageName != nullptr &&
          std::strstr(entry.stackEntry.imageName, fileName.c_str()) == nullptr) {
        std::fprintf(stderr, "wrong image: %s\n", entry.stackEntry.imageName);
        failures.fetch_add(1);
      }
      if (entry.stackEntry.symbolName != nullptr) {
        if (std::strcmp(entry.stackEntry.symbolName, kRurereUnwindPluginInner) != 0) {
          std::fprintf(stderr, "wrong name: %s\n", entry.stackEntry.symbolName);
          failures.fetch_add(1);
        }
        ++named;
      }
    }

    if (const std::type_info* type = libraryType.load();
        classes && type != nullptr && inApp.isClassInApp(*type)) {
      ++inAppAnswers;
    }
  }
  churn.stop();
  binary_image_cache_stop();
  std::printf("loads=%ld rounds=%ld described=%ld named=%ld inApp=%ld\n", churn.loads(), rounds,
              described, named, inAppAnswers);
  return failures.load() == 0 && !churn.failed() ? 0 : 1;
}
