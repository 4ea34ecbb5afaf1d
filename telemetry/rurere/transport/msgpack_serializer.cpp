/*
 * Writes named byte values, held in memory or in files, into one MessagePack map on disk. Each
 * value type offers its size and an input stream; the serializer asks for the size first, since
 * the format puts a value's length ahead of its bytes, and then copies the stream in chunks. Too
 * many entries, long keys and null values are refused before the output is opened, while problems
 * met during copying leave a partial file. A value that delivers fewer bytes than announced counts
 * as a failure.
 */
#include "telemetry/rurere/transport/msgpack_serializer.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

// A fixmap marker keeps the entry count in its low four bits, so 15 is the highest count.
constexpr std::size_t kMaxMapEntries = 15;
constexpr std::size_t kMaxKeyLength = 255;
constexpr std::uint64_t kMaxValueLength = 0xFFFFFFFFull;
constexpr std::size_t kChunkSize = 1024;

}  // namespace

std::shared_ptr<platform::InputStream> RurereStreamableData::asInputStream() const {
  return platform::InputStream::withData(data_);
}

std::int64_t RurereStreamableData::streamSize() const {
  return static_cast<std::int64_t>(data_.size());
}

std::string RurereStreamableData::description() const {
  return "<" + std::to_string(data_.size()) + " bytes>";
}

std::shared_ptr<platform::InputStream> RurereStreamableFile::asInputStream() const {
  return platform::InputStream::withFile(path_);
}

// Uses the error_code overloads, so a missing or unreadable path comes back as -1 rather than as
// an exception. Directories and devices are turned into an error too, and file_size is skipped
// once an error is set. An empty file gives 0, which the serializer refuses later.
std::int64_t RurereStreamableFile::streamSize() const {
  std::error_code error;
  const auto status = std::filesystem::status(path_, error);
  if (!error && !std::filesystem::is_regular_file(status)) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  const auto size = error ? 0 : std::filesystem::file_size(path_, error);
  if (error) {
    RURERE_LOG_DEBUG("Could not read file attributes - File: " + description() + " - " +
                     error.message());
    return -1;
  }
  return static_cast<std::int64_t>(size);
}

std::string RurereStreamableFile::description() const {
  return "file://" + path_.string();
}

bool RurereMsgPackSerializer::serializeDictionaryToMessagePack(const Entries& dictionary,
                                                               const std::filesystem::path& file) {
  if (dictionary.size() > kMaxMapEntries) {
    RURERE_LOG_DEBUG("MessagePack dictionary has more entries than a fixmap holds: " +
                     std::to_string(dictionary.size()));
    return false;
  }
  for (const auto& [key, value] : dictionary) {
    if (key.size() > kMaxKeyLength || value == nullptr) {
      RURERE_LOG_DEBUG("MessagePack key is too long or has no value: " + key);
      return false;
    }
  }

  const auto output = platform::OutputStream::toFile(file, false);
  output->open();
  const auto write = [&output](const std::uint8_t* bytes, std::size_t length) {
    return output->writeAll(bytes, length);
  };
  const auto fail = [&output] {
    output->close();
    return false;
  };

  // Three entries give 0x83; the entry check above keeps the count out of the marker bits.
  const std::uint8_t mapHeader = static_cast<std::uint8_t>(0x80 | dictionary.size());
  if (!write(&mapHeader, 1)) return fail();
  for (const auto& [key, value] : dictionary) {
    // The key "ab" is written as D9 02 61 62: marker, one length byte, then the text.
    const std::array<std::uint8_t, 2> keyHeader = {0xD9, static_cast<std::uint8_t>(key.size())};
    if (!write(keyHeader.data(), keyHeader.size()) ||
        !write(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())) {
      return fail();
    }
    const std::int64_t size = value->streamSize();
    if (size < 1) {
      RURERE_LOG_DEBUG("Data for MessagePack dictionary has no content - Input: " +
                       value->description());
      return fail();
    }
    if (static_cast<std::uint64_t>(size) > kMaxValueLength) {
      RURERE_LOG_DEBUG("Data for MessagePack dictionary is too large - Input: " +
                       value->description());
      return fail();
    }
    // The cast loses nothing, because the range check has passed. The length goes out big-endian,
    // so 300 bytes give C6 00 00 01 2C.
    const auto length = static_cast<std::uint32_t>(size);
    const std::array<std::uint8_t, 5> valueHeader = {
        0xC6, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    if (!write(valueHeader.data(), valueHeader.size())) return fail();

    const auto input = value->asInputStream();
    input->open();
    std::array<std::uint8_t, kChunkSize> buffer{};
    std::uint64_t copied = 0;
    while (input->hasBytesAvailable()) {
      const auto count = input->read(buffer.data(), buffer.size());
      if (count < 0) {
        RURERE_LOG_DEBUG("Error reading bytes from input stream - Input: " + value->description() +
                         " - " + std::to_string(count));
        input->close();
        return fail();
      }
      // Ends the loop when a stream reports bytes available but delivers none; the length check
      // below then decides.
      if (count == 0) break;
      // A value that grew since its size was taken would overrun its length
      // and corrupt every later entry; take no more than was announced.
      const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length - copied);
      if (!write(buffer.data(), static_cast<std::size_t>(take))) {
        input->close();
        return fail();
      }
      // With 1500 bytes announced, the reads take 1024 and then at most 476, so copied never
      // passes length and the subtraction above cannot wrap.
      copied += take;
      if (copied == length) break;
    }
    input->close();
    if (copied != length) {
      // A short value would make the map unreadable; report it as a failure.
      RURERE_LOG_DEBUG("Error reading bytes from input stream - Input: " + value->description() +
                       " - " + std::to_string(copied) + " of " + std::to_string(length));
      return fail();
    }
  }
  output->close();
  return true;
}

}  // namespace rurere
