// Stack cursors: a walk over a machine context (by call-frame information,
// see cfi_unwinder.h), a walk over a captured address array, and the
// calling thread's own stack; and the
// symbolication of a cursor's current entry against the image cache.
//
// The cursor is a plain record the caller keeps on its stack. Every cursor
// function here except symbolicate_with_dladdr is async-signal-safe: frames
// are read with the safe memory copy, symbols come from the image cache (no
// allocation, no locks). A cursor must not be shared between threads.
#pragma once

#include <cstdint>

struct RurereCrashMachineContext;

struct RurereCrashStackEntry {
  std::uint64_t address;
  const char* imageName;
  std::uint64_t imageAddress;
  const char* symbolName;
  std::uint64_t symbolAddress;
  // True for the interrupted instruction itself (the first frame of a
  // machine context), false for return addresses, which are looked up one
  // byte earlier, inside their call instruction.
  bool isInstructionAddress;
};

constexpr int RURERECRASH_STACK_CURSOR_CONTEXT_WORDS = 100;

struct RurereCrashStackCursor {
  RurereCrashStackEntry stackEntry;
  struct {
    int currentDepth;
    bool hasGivenUp;
    // symbolicate_with_dladdr has had the image cache look at the loader
    // during this walk: once is enough for all of its frames.
    bool hasRefreshedImages;
  } state;
  void (*resetCursor)(RurereCrashStackCursor*);
  bool (*advanceCursor)(RurereCrashStackCursor*);
  bool (*symbolicate)(RurereCrashStackCursor*);
  // Storage for the cursor kind.
  void* context[RURERECRASH_STACK_CURSOR_CONTEXT_WORDS];
};

// The address the async-stitching marker frame carries: 2^64 - 1235.
constexpr std::uint64_t RURERECRASH_ASYNC_MARKER_ADDRESS = static_cast<std::uint64_t>(-1235);

// A cursor with the given reset and advance functions (null for the
// defaults, which clear the state and advance to nothing).
void stack_cursor_init(RurereCrashStackCursor* cursor, void (*resetCursor)(RurereCrashStackCursor*),
                       bool (*advanceCursor)(RurereCrashStackCursor*));
// The instruction address and then the callers' return addresses, at most
// maxStackDepth entries. The context must outlive the cursor.
void stack_cursor_init_with_machine_context(RurereCrashStackCursor* cursor, int maxStackDepth,
                                            const RurereCrashMachineContext* machineContext);
// The addresses of an array, skipping skipEntries; a 0 or 1 ends the walk.
// The array must outlive the cursor.
void stack_cursor_init_with_backtrace(RurereCrashStackCursor* cursor,
                                      const std::uintptr_t* backtrace, int backtraceLength,
                                      int skipEntries);
// The calling thread's return addresses (at most 97), captured now,
// skipping skipEntries beyond this function's caller. Faster once the
// thread called unwind_learn_own_stack (unwind_memory.h).
void stack_cursor_init_self_thread(RurereCrashStackCursor* cursor, int skipEntries);
// Kept for the asynchronous-stack integration; this system has no
// asynchronous stacks to stitch, so the switch changes nothing here.
void stack_cursor_set_async_stitching(bool enabled);
bool stack_cursor_async_stitching();

// Fills the entry's image and symbol fields from the image cache; on failure
// clears them and returns false. The names point into the cache: use them
// inside a read section of the cache (binary_images.h) entered before the
// call.
bool symbolicate_async_safe(RurereCrashStackCursor* cursor);
// The same with the loader's dladdr: for live traces only, not the fatal
// path (it takes the loader's lock, and learns the permanent images once).
// Only an image that is never unloaded (permanent_images.h) is named by
// the loader, whose names stay valid for good; any other is named from the
// image cache as above, or not at all when the cache is not running. The
// cache looks at the loader at most once per walk (from one reset of the
// cursor to the next): at the first frame it cannot name. The cache's names stay valid
// while the caller is inside a read section of the cache (binary_images.h)
// entered before the call.
bool symbolicate_with_dladdr(RurereCrashStackCursor* cursor);
