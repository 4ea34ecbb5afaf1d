// The call-stack tree of an OS diagnostic, decoded from its JSON form, and
// the depth-first frame lists derived from it. Plain values: immutable once
// decoded, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace rurere {

class RurereMXFrame final {
 public:
  std::string binaryUUID;
  std::int64_t offsetIntoBinaryTextSegment = 0;
  std::optional<std::string> binaryName;
  std::uint64_t address = 0;
  std::optional<std::vector<RurereMXFrame>> subFrames;
  std::optional<std::int64_t> sampleCount;

  bool hasSubFrames() const { return subFrames && !subFrames->empty(); }
  // All descendants, depth-first, each frame before its sub-frames.
  std::vector<const RurereMXFrame*> frames() const;
  // This frame followed by frames().
  std::vector<const RurereMXFrame*> framesIncludingSelf() const;
};

class RurereMXCallStack final {
 public:
  RurereMXCallStack() = default;
  RurereMXCallStack(std::optional<bool> threadAttributed, std::vector<RurereMXFrame> rootFrames)
      : threadAttributed(threadAttributed), callStackRootFrames(std::move(rootFrames)) {}

  std::optional<bool> threadAttributed;
  std::vector<RurereMXFrame> callStackRootFrames;

  // framesIncludingSelf() of each root frame, in root order.
  std::vector<const RurereMXFrame*> flattenedRootFrames() const;
};

class RurereMXCallStackTree final {
 public:
  RurereMXCallStackTree() = default;
  RurereMXCallStackTree(std::vector<RurereMXCallStack> callStacks, bool callStackPerThread)
      : callStacks(std::move(callStacks)), callStackPerThread(callStackPerThread) {}

  std::vector<RurereMXCallStack> callStacks;
  bool callStackPerThread = false;

  // Decodes the JSON form; a missing required key or a value of the wrong
  // type fails the whole decode (nullopt, and *error when given).
  static std::optional<RurereMXCallStackTree> fromData(std::span<const std::uint8_t> data,
                                                       std::optional<platform::Error>* error);
  // The JSON form, optional fields omitted when absent.
  std::string toJSON() const;
};

}  // namespace rurere
