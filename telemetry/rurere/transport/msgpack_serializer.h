// RurereMsgPackSerializer: writes a flat MessagePack map of byte blobs (from
// memory or files) into a file, streaming each value. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/stream.h"

namespace rurere {

// A value the serializer can stream: its size and a stream over its bytes.
class RurereStreameble {
 public:
  virtual ~RurereStreameble() = default;
  virtual std::shared_ptr<platform::InputStream> asInputStream() const = 0;
  // The byte count; -1 when it cannot be known.
  virtual std::int64_t streamSize() const = 0;
  // For log lines.
  virtual std::string description() const = 0;
};

class RurereStreamableData final : public RurereStreameble {
 public:
  explicit RurereStreamableData(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::shared_ptr<platform::InputStream> asInputStream() const override;
  std::int64_t streamSize() const override;
  std::string description() const override;

 private:
  std::vector<std::uint8_t> data_;
};

class RurereStreamableFile final : public RurereStreameble {
 public:
  explicit RurereStreamableFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::shared_ptr<platform::InputStream> asInputStream() const override;
  // The file's size; -1 (logged at debug level) when it cannot be read.
  std::int64_t streamSize() const override;
  std::string description() const override;

 private:
  std::filesystem::path path_;
};

class RurereMsgPackSerializer final {
 public:
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<const RurereStreameble>>>;

  RurereMsgPackSerializer() = delete;

  // A map of str 8 keys and bin 32 values, in the given order, replacing the
  // file's contents. False on an empty or unreadable value, a short read, a
  // failed write, or a map the fixed markers cannot describe (more than 15
  // entries, a key over 255 bytes, a value of 4 GiB or more); the file may
  // then hold a partial map, which is the caller's to delete.
  static bool serializeDictionaryToMessagePack(const Entries& dictionary,
                                               const std::filesystem::path& file);
};

}  // namespace rurere
