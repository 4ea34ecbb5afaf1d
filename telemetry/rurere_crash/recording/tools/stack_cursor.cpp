/*
 * Walks call stacks one entry at a time through a cursor whose reset, advance and symbolicate
 * callbacks are chosen at initialisation. An advance callback either unwinds live from a saved
 * machine context or steps through an array of addresses, and leaves the result in stackEntry with
 * its symbol fields empty. A symbolicate callback then fills in the image and symbol of that
 * entry. The data of each kind of walk lives inside the cursor's context area, so the walks need
 * no allocation for it.
 */
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cfi_unwinder.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

namespace {

std::atomic<bool> asyncStitching{false};

struct MachineContextCursor {
  const RurereCrashMachineContext* machineContext;
  int maxStackDepth;
  bool started;
  RurereCrashUnwindCursor unwind;
};

struct BacktraceCursor {
  int skipEntries;
  int length;
  const std::uintptr_t* backtrace;
};

// The three words held back cover the BacktraceCursor in front of the array: two ints and a
// pointer take two words on a 64-bit target and three on a 32-bit one. The assertions below check
// the fit.
constexpr int kSelfThreadMaxEntries = RURERECRASH_STACK_CURSOR_CONTEXT_WORDS - 3;

struct SelfThreadCursor {
  // This must stay the first member: the backtrace callbacks read the start of the context as a
  // BacktraceCursor, whichever of the two types was stored there.
  BacktraceCursor backtraceCursor;
  std::uintptr_t addresses[kSelfThreadMaxEntries];
};

static_assert(sizeof(MachineContextCursor) <= sizeof(RurereCrashStackCursor::context));
static_assert(sizeof(SelfThreadCursor) <= sizeof(RurereCrashStackCursor::context));

template <class T>
T* storage(RurereCrashStackCursor* cursor) {
  return reinterpret_cast<T*>(cursor->context);
}

// The context area is left alone, so a walk can be repeated from its start without initialising
// the cursor again.
void clearEntry(RurereCrashStackCursor* cursor) {
  std::memset(&cursor->stackEntry, 0, sizeof cursor->stackEntry);
  cursor->state.currentDepth = 0;
  cursor->state.hasGivenUp = false;
  cursor->state.hasRefreshedImages = false;
}

bool advanceNothing(RurereCrashStackCursor*) {
  return false;
}

// Stores the next entry and drops the names of the previous one, so an entry that is not
// symbolicated never shows an older frame's symbol. The depth counts entries yielded so far and
// also serves as the index of the next one in a backtrace.
void yield(RurereCrashStackCursor* cursor, std::uintptr_t address, bool isInstructionAddress) {
  cursor->stackEntry.address = normalise_instruction_pointer(address);
  cursor->stackEntry.isInstructionAddress = isInstructionAddress;
  cursor->stackEntry.imageName = nullptr;
  cursor->stackEntry.imageAddress = 0;
  cursor->stackEntry.symbolName = nullptr;
  cursor->stackEntry.symbolAddress = 0;
  cursor->state.currentDepth++;
}

void resetMachineContextCursor(RurereCrashStackCursor* cursor) {
  clearEntry(cursor);
  // The next advance then sets up the unwinder afresh from the saved registers.
  storage<MachineContextCursor>(cursor)->started = false;
}

bool advanceMachineContextCursor(RurereCrashStackCursor* cursor) {
  auto* data = storage<MachineContextCursor>(cursor);
  // The limit is tested before unwinding, so hasGivenUp says that the limit was reached, not that
  // more frames exist.
  if (cursor->state.currentDepth >= data->maxStackDepth) {
    cursor->state.hasGivenUp = true;
    return false;
  }
  if (!data->started) {
    data->started = true;
    if (rurerecrashcpu_instructionAddress(data->machineContext) == 0) return false;
    cfi_unwind_init_with_cpu_state(&data->unwind, &data->machineContext->machineContext, 0, 0);
    // The first entry is the interrupted instruction itself, not a return address, so its lookup
    // must not step back into the instruction before.
    yield(cursor, data->unwind.pc, true);
    return true;
  }
  if (!cfi_unwind_step(&data->unwind)) return false;
  yield(cursor, data->unwind.pc, !data->unwind.pcIsReturnAddress);
  return true;
}

void resetBacktraceCursor(RurereCrashStackCursor* cursor) {
  clearEntry(cursor);
}

bool advanceBacktraceCursor(RurereCrashStackCursor* cursor) {
  const auto* data = storage<BacktraceCursor>(cursor);
  // With length 10 and skipEntries 3, seven entries come out, from indexes 3 to 9. Skipping more
  // than the length makes endDepth negative and the walk is empty.
  const int endDepth = data->length - data->skipEntries;
  if (cursor->state.currentDepth >= endDepth) return false;
  const std::uintptr_t address = data->backtrace[cursor->state.currentDepth + data->skipEntries];
  // An address of 0 or 1 ends the walk even if more entries follow.
  if (address == 0 || address == 1) return false;
  yield(cursor, address, false);
  return true;
}

bool fillEntry(RurereCrashStackCursor* cursor, const char* imageName, std::uintptr_t imageAddress,
               const char* symbolName, std::uintptr_t symbolAddress) {
  cursor->stackEntry.imageName = imageName;
  cursor->stackEntry.imageAddress = imageAddress;
  cursor->stackEntry.symbolName = symbolName;
  cursor->stackEntry.symbolAddress = symbolAddress;
  return true;
}

bool clearSymbols(RurereCrashStackCursor* cursor) {
  fillEntry(cursor, nullptr, 0, nullptr, 0);
  return false;
}

// Recognises the marker entry, which stands for no real code, and gives it a fixed name. Both
// symbolicators call this first, so the marker never reaches an image lookup.
bool isAsyncMarker(RurereCrashStackCursor* cursor) {
  if (cursor->stackEntry.address != RURERECRASH_ASYNC_MARKER_ADDRESS) return false;
  fillEntry(cursor, "", 0, "__rurerecrash__async_marker__", 0);
  return true;
}

// Return addresses point after their call; the byte before lies inside it.
std::uintptr_t lookupAddress(const RurereCrashStackEntry& entry) {
  // Stepping back from an exact instruction address could land in the preceding function when the
  // instruction is the first of its own.
  if (entry.isInstructionAddress) return entry.address;
#if defined(__aarch64__)
  // Instructions are four bytes long and aligned, so the low two bits are cleared first: 0x1008
  // becomes 0x1007, inside the call at 0x1004. A call that ends its function would otherwise be
  // looked up in whatever follows it.
  return (entry.address & ~std::uintptr_t{3}) - 1;
#else
  return entry.address - 1;
#endif
}

}  // namespace

void stack_cursor_init(RurereCrashStackCursor* cursor, void (*resetCursor)(RurereCrashStackCursor*),
                       bool (*advanceCursor)(RurereCrashStackCursor*)) {
  std::memset(cursor, 0, sizeof *cursor);
  cursor->symbolicate = symbolicate_async_safe;
  cursor->advanceCursor = advanceCursor != nullptr ? advanceCursor : advanceNothing;
  cursor->resetCursor = resetCursor != nullptr ? resetCursor : clearEntry;
  // The reset callback runs while the context is still all zero, so it must not rely on walk data.
  // The initialisers below fill the context only after this function returns, since the memset
  // above would wipe it.
  cursor->resetCursor(cursor);
}

void stack_cursor_init_with_machine_context(RurereCrashStackCursor* cursor, int maxStackDepth,
                                            const RurereCrashMachineContext* machineContext) {
  stack_cursor_init(cursor, resetMachineContextCursor, advanceMachineContextCursor);
  auto* data = storage<MachineContextCursor>(cursor);
  data->machineContext = machineContext;
  data->maxStackDepth = maxStackDepth;
}

void stack_cursor_init_with_backtrace(RurereCrashStackCursor* cursor,
                                      const std::uintptr_t* backtrace, int backtraceLength,
                                      int skipEntries) {
  stack_cursor_init(cursor, resetBacktraceCursor, advanceBacktraceCursor);
  auto* data = storage<BacktraceCursor>(cursor);
  data->skipEntries = skipEntries < 0 ? 0 : skipEntries;
  data->length = backtraceLength;
  data->backtrace = backtrace;
}

// Inlining would remove this function's own frame and shift the entries that skipEntries counts.
__attribute__((noinline)) void stack_cursor_init_self_thread(RurereCrashStackCursor* cursor,
                                                             int skipEntries) {
  std::uintptr_t addresses[kSelfThreadMaxEntries];
  int count = 0;
  // The walk starts at the return address into this function; its first
  // entry is the one into this function's caller.
  RurereCrashUnwindCursor unwind;
  cfi_unwind_init_here(&unwind);
  // The callers' frames lie between here and the stack's top: once the
  // thread's range is known they are read in place, not word by word
  // through the kernel.
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  const std::uintptr_t here = cfi_unwind_stack_pointer(&unwind);
  // If the stack pointer lies outside the known range, as it can on an alternate signal stack, the
  // reader stays as the unwinder set it up. Otherwise only the part from here up to the top is
  // read in place.
  if (unwind_own_stack(&low, &high) && here >= low && here < high) {
    unwind_memory_read_in_place(&unwind.memory, here, high);
  }
  while (count < kSelfThreadMaxEntries && cfi_unwind_step(&unwind)) {
    addresses[count++] = unwind.pc;
  }
  stack_cursor_init(cursor, resetBacktraceCursor, advanceBacktraceCursor);
  auto* data = storage<SelfThreadCursor>(cursor);
  // The frames are gathered in a local array and copied only now, after the initialiser has zeroed
  // the cursor.
  std::memcpy(data->addresses, addresses, sizeof(std::uintptr_t) * static_cast<std::size_t>(count));
  // Skipping happens when the entries are read, so skipped frames still take up room in the array.
  data->backtraceCursor.skipEntries = skipEntries < 0 ? 0 : skipEntries;
  data->backtraceCursor.length = count;
  // The pointer leads into this same cursor, so a cursor copied by value would go on reading the
  // addresses of the original.
  data->backtraceCursor.backtrace = data->addresses;
}

void stack_cursor_set_async_stitching(bool enabled) {
  asyncStitching.store(enabled);
}

bool stack_cursor_async_stitching() {
  return asyncStitching.load();
}

bool symbolicate_async_safe(RurereCrashStackCursor* cursor) {
  if (isAsyncMarker(cursor)) return true;
  RurereCrashDladdrInfo info{};
  if (!dyld_dladdr(lookupAddress(cursor->stackEntry), &info)) return clearSymbols(cursor);
  return fillEntry(cursor, info.imageName, info.imageBase, info.symbolName, info.symbolAddress);
}

// Not for signal handlers: the first call may take a lock and allocate while the permanent images
// are learnt, and a cache miss can trigger a refresh.
bool symbolicate_with_dladdr(RurereCrashStackCursor* cursor) {
  if (isAsyncMarker(cursor)) return true;
  const std::uintptr_t address = cursor->stackEntry.address;
  permanent_images_learn();
  // The loader's names are its own copy of the path, freed when the image
  // is unloaded, and the image's string table: nothing holds either once
  // dladdr returns. They are kept only for images that are never unloaded;
  // any other is named by the image cache, which owns its names.
  if (!permanent_image_contains(address)) {
    RurereCrashDladdrInfo cached{};
    // A library the program opened since the cache last looked, or loaded
    // in the place of another, is learnt now (one loader call when nothing
    // changed). Once per walk: a frame still unnamed after that (code
    // without a dynamic symbol, or of no image) would only ask again.
    bool found = dyld_dladdr(address, &cached);
    if ((!found || cached.symbolName == nullptr) && !cursor->state.hasRefreshedImages) {
      cursor->state.hasRefreshedImages = true;
      binary_image_cache_refresh();
      found = dyld_dladdr(address, &cached);
    }
    if (!found) return clearSymbols(cursor);
    // An image found without a symbol still counts as success: the entry gets its image and a null
    // symbol name.
    return fillEntry(cursor, cached.imageName, cached.imageBase, cached.symbolName,
                     cached.symbolAddress);
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0) return clearSymbols(cursor);
  return fillEntry(cursor, info.dli_fname, reinterpret_cast<std::uintptr_t>(info.dli_fbase),
                   info.dli_sname, reinterpret_cast<std::uintptr_t>(info.dli_saddr));
}
