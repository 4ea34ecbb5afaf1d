/*
 * Walks a stack cursor or a stored array of entries, maps the entries to frames and packs the
 * result into a stack trace. The entry points for live threads prepare a cursor and share one
 * walking loop, while stored entries have a loop of their own. Both loops end in finish, which
 * trims and reverses the frames. Async markers are consumed on the way and do not become frames.
 */
#include "telemetry/rurere/threads/stacktrace_builder.h"

#include <algorithm>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

namespace rurere {
namespace {

// Limits the walk in buildStacktraceForThread; the cursors for the calling thread are not given
// it.
constexpr int kMaxDepth = 100;

// The marker closes the frames of an asynchronous task: the frame before it
// starts that task's stack. A marker before any frame has nothing to mark.
bool handleAsyncMarker(std::uint64_t address, std::vector<std::shared_ptr<RurereFrame>>& frames) {
  if (address != RURERECRASH_ASYNC_MARKER_ADDRESS) return false;
  if (!frames.empty()) frames.back()->stackStart = true;
  return true;
}

}  // namespace

RurereStacktraceBuilder::RurereStacktraceBuilder(
    std::shared_ptr<const RurereCrashStackEntryMapper> mapper)
    : crashStackEntryMapper_(std::move(mapper)) {}

std::shared_ptr<RurereStacktrace> RurereStacktraceBuilder::finish(
    std::vector<std::shared_ptr<RurereFrame>> frames) const {
  // Trimming comes before reversing because the remover looks for SDK frames at the front, where
  // the innermost call still is: [sdk, app, main] becomes [app, main], then [main, app].
  frames = RurereFrameRemover::removeNonSdkFrames(std::move(frames));
  std::reverse(frames.begin(), frames.end());
  return std::make_shared<RurereStacktrace>(std::move(frames), platform::ValueDictionary{});
}

std::shared_ptr<RurereStacktrace> RurereStacktraceBuilder::retrieveStacktraceFromCursor(
    RurereCrashStackCursor& cursor) const {
  std::vector<std::shared_ptr<RurereFrame>> frames;
  // Symbolication points into the image cache; the names are copied into
  // the frames before the section ends.
  const BinaryImageCacheReadScope section;
  while (cursor.advanceCursor(&cursor)) {
    if (handleAsyncMarker(cursor.stackEntry.address, frames)) continue;
    // A frame that no symbol names still has its address.
    if (symbolicate) cursor.symbolicate(&cursor);
    frames.push_back(crashStackEntryMapper_->mapStackEntryWithCursor(cursor));
  }
  return finish(std::move(frames));
}

std::shared_ptr<RurereStacktrace> RurereStacktraceBuilder::buildStackTraceFromStackEntries(
    const RurereCrashStackEntry* entries, std::size_t amount) const {
  std::vector<std::shared_ptr<RurereFrame>> frames;
  // An upper bound, since markers take no slot.
  frames.reserve(amount);
  for (std::size_t i = 0; i < amount; ++i) {
    // The symbolicate flag is not consulted in this loop: a frame gets a function name only if its
    // entry already carries one.
    if (handleAsyncMarker(entries[i].address, frames)) continue;
    frames.push_back(crashStackEntryMapper_->rurereCrashStackEntryToRurereFrame(entries[i]));
  }
  return finish(std::move(frames));
}

std::shared_ptr<RurereStacktrace> RurereStacktraceBuilder::buildStacktraceForCurrentThread() const {
  unwind_learn_own_stack();
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  return retrieveStacktraceFromCursor(cursor);
}

std::shared_ptr<RurereStacktrace>
RurereStacktraceBuilder::buildStacktraceForCurrentThreadAsyncUnsafe() const {
  RURERE_LOG_DEBUG("Building async-unsafe stack trace...");
  unwind_learn_own_stack();
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  // Swaps the lookup function before the walk starts; the loop calls it only while symbolicate is
  // true.
  cursor.symbolicate = symbolicate_with_dladdr;
  return retrieveStacktraceFromCursor(cursor);
}

std::shared_ptr<RurereStacktrace> RurereStacktraceBuilder::buildStacktraceForThread(
    rurerecrash_thread_t thread, RurereCrashMachineContext* context) const {
  // The context is the caller's storage and is overwritten here. It has to be filled before the
  // cursor is set up from it.
  rurerecrashmc_fill_context_for_thread(thread, context, false);
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_machine_context(&cursor, kMaxDepth, context);
  return retrieveStacktraceFromCursor(cursor);
}

}  // namespace rurere
