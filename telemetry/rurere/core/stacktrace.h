// Frames, stack traces, threads and debug images as events report them.
// Plain records: fill them on one thread, then share them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/core/serializable.h"

namespace rurere {

// One frame; addresses are texts "0x%016llx".
class RurereFrame final : public RurereSerializable {
 public:
  std::optional<std::string> symbolAddress;
  std::optional<std::string> fileName;
  std::optional<std::string> function = "<redacted>";
  std::optional<std::string> module;
  std::optional<std::string> package;
  std::optional<std::string> imageAddress;
  std::optional<std::string> platform;
  std::optional<std::string> instructionAddress;
  std::uint64_t instruction = 0;  // never written
  std::optional<std::int64_t> lineNumber;
  std::optional<std::int64_t> columnNumber;
  std::optional<bool> inApp;
  std::optional<bool> stackStart;

  platform::ValueDictionary serialize() const override;
};

// Frames in call order, the innermost (most recent) last.
class RurereStacktrace final : public RurereSerializable {
 public:
  RurereStacktrace(std::vector<std::shared_ptr<RurereFrame>> frames,
                   std::optional<platform::ValueDictionary> registers)
      : frames(std::move(frames)), registers(std::move(registers)) {}

  std::vector<std::shared_ptr<RurereFrame>> frames;
  // Register name to "0x%016llx" text.
  std::optional<platform::ValueDictionary> registers;
  std::optional<bool> snapshot;

  // Removes the second-last frame when it repeats the last one through the
  // link register (same symbol address, "lr" equal to its instruction).
  void fixDuplicateFrames();
  // "frames" (frames with an empty dictionary skipped) and "registers" when
  // not empty, "snapshot" when present.
  platform::ValueDictionary serialize() const override;
};

class RurereThread final : public RurereSerializable {
 public:
  explicit RurereThread(std::optional<std::int64_t> threadId) : threadId(threadId) {}
  std::optional<std::int64_t> threadId;
  std::optional<std::string> name;
  std::shared_ptr<RurereStacktrace> stacktrace;
  std::optional<bool> crashed;
  std::optional<bool> current;
  std::optional<bool> isMain;
  // "id" always (99 without an id), then the others when present.
  platform::ValueDictionary serialize() const override;
};

// One loaded executable or library image.
class RurereDebugMeta final : public RurereSerializable {
 public:
  std::optional<std::string> uuid;
  std::optional<std::string> debugID;
  std::optional<std::string> type;
  std::optional<std::string> name;  // the image's path
  std::optional<std::uint64_t> imageSize;
  std::optional<std::string> imageAddress;
  std::optional<std::string> imageVmAddress;
  std::optional<std::string> codeFile;
  // "name" holds only the last path component.
  platform::ValueDictionary serialize() const override;
};

}  // namespace rurere
