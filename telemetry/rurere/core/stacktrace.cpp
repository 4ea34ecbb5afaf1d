/*
 * Turns stack frames, threads and loaded images into dictionaries, leaving out unset fields. A
 * thread serializes its stack trace, which in turn serializes its frames. fixDuplicateFrames is a
 * separate step that edits the frame list in place; serialize does not call it, so it has to run
 * first to affect the output.
 */
#include "telemetry/rurere/core/stacktrace.h"

#include "telemetry/rurere/core/log.h"

namespace rurere {

platform::ValueDictionary RurereFrame::serialize() const {
  // The data member named platform does not hide the namespace here, because lookup of a name
  // before :: ignores data members.
  platform::ValueDictionary out;
  if (symbolAddress) out.set("symbol_addr", *symbolAddress);
  if (fileName) out.set("filename", *fileName);
  if (function) out.set("function", *function);
  if (module) out.set("module", *module);
  if (package) out.set("package", *package);
  if (imageAddress) out.set("image_addr", *imageAddress);
  if (platform) out.set("platform", *platform);
  if (instructionAddress) out.set("instruction_addr", *instructionAddress);
  if (lineNumber) out.set("lineno", *lineNumber);
  if (columnNumber) out.set("colno", *columnNumber);
  if (inApp) out.set("in_app", *inApp);
  if (stackStart) out.set("stack_start", *stackStart);
  return out;
}

void RurereStacktrace::fixDuplicateFrames() {
  // Besides needing a pair to compare, this keeps the unsigned size() - 2 below from wrapping
  // around.
  if (frames.size() < 2 || !registers) return;
  const auto& last = frames[frames.size() - 1];
  const auto& previous = frames[frames.size() - 2];
  if (!last || !previous) return;
  const platform::Value* lr = registers->find("lr");
  // These are optionals, so two absent symbol addresses also compare equal.
  const bool sameSymbol = last->symbolAddress == previous->symbolAddress;
  // An absent instruction address never equals the "lr" text, so such a frame is kept. The
  // comparison is textual, so both sides need the same "0x%016llx" formatting.
  const bool linkRegisterMatches =
      lr != nullptr && lr->isString() && previous->instructionAddress == *lr->string();
  if (sameSymbol && linkRegisterMatches) {
    // For frames A, B, C this copies A and then appends C, dropping B. last refers into frames, so
    // it must be copied before the assignment replaces that vector.
    std::vector<std::shared_ptr<RurereFrame>> copy(frames.begin(), frames.end() - 2);
    copy.push_back(last);
    frames = std::move(copy);
    RURERE_LOG_DEBUG("Found duplicate frame, removing one with link register");
  }
}

platform::ValueDictionary RurereStacktrace::serialize() const {
  platform::ValueDictionary out;
  platform::Value::Array serialized;
  for (const auto& frame : frames) {
    if (!frame) continue;
    auto dict = frame->serialize();
    // A default frame is not empty, since its function is preset to "<redacted>"; a frame is
    // skipped only once that is cleared and nothing else is set.
    if (!dict.empty()) serialized.emplace_back(std::move(dict));
  }
  if (!serialized.empty()) out.set("frames", platform::Value(std::move(serialized)));
  if (registers && !registers->empty()) out.set("registers", platform::Value(*registers));
  if (snapshot) out.set("snapshot", *snapshot);
  return out;
}

platform::ValueDictionary RurereThread::serialize() const {
  platform::ValueDictionary out;
  out.set("id", threadId.value_or(99));
  if (crashed) out.set("crashed", *crashed);
  if (current) out.set("current", *current);
  if (name) out.set("name", *name);
  // Written even when the trace yields an empty dictionary, so the key shows that a trace object
  // was attached.
  if (stacktrace) out.set("stacktrace", platform::Value(stacktrace->serialize()));
  if (isMain) out.set("main", *isMain);
  return out;
}

platform::ValueDictionary RurereDebugMeta::serialize() const {
  platform::ValueDictionary out;
  if (uuid) out.set("uuid", *uuid);
  if (debugID) out.set("debug_id", *debugID);
  if (type) out.set("type", *type);
  if (name) {
    const auto slash = name->find_last_of('/');
    // "/usr/lib/libz.dylib" gives "libz.dylib"; a path without a slash is kept whole, and one
    // ending in a slash gives an empty name.
    out.set("name", slash == std::string::npos ? *name : name->substr(slash + 1));
  }
  if (imageSize) out.set("image_size", *imageSize);
  if (imageAddress) out.set("image_addr", *imageAddress);
  if (imageVmAddress) out.set("image_vmaddr", *imageVmAddress);
  if (codeFile) out.set("code_file", *codeFile);
  return out;
}

}  // namespace rurere
