/*
 * Builds a log of an exact size by setting aside room for the exports and the tail first, then
 * filling what is left with earlier output. The text goes through BlockWriter, which holds about
 * one block at a time and turns stream failures into exceptions. A separate reader returns the
 * kernel's running count of bytes read.
 */
#include "tests/support/large_log.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pexamo::test {
namespace {

constexpr std::string_view kExport =
    "============ Brief Info ============\n- OS: iOS 17.4\n- Device: iPhone15,2\n";
constexpr std::string_view kEarlierOutput =
    "2024-05-01 12:00:00.015 [VarnelFramework] Network reachability: wifi\n";

// Collects the text in a buffer of its own and writes it out a block at a
// time.
class BlockWriter final {
 public:
  explicit BlockWriter(const std::filesystem::path& path)
      : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) fail();
    buffer_.reserve(kBlock);
  }
  void append(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kBlock) flush();
  }
  // Has to be the last call: the rest of the buffer is written only here, and close can still
  // reveal an error from the stream's own buffer.
  void finish() {
    flush();
    out_.close();
    if (!out_) fail();
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!out_) fail();
    buffer_.clear();
  }
  [[noreturn]] void fail() const {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "write " + path_.string());
  }

  std::filesystem::path path_;
  std::ofstream out_;
  std::string buffer_;
};

}  // namespace

void writeLargeLog(const std::filesystem::path& path, std::size_t bytes, std::size_t banners,
                   std::string_view tail) {
  const std::size_t fixed = banners * kExport.size() + tail.size();
  if (fixed > bytes) {
    throw std::invalid_argument("writeLargeLog: the exports and the tail exceed the size");
  }
  BlockWriter writer(path);
  std::size_t filler = bytes - fixed;
  for (; filler >= kEarlierOutput.size(); filler -= kEarlierOutput.size()) {
    writer.append(kEarlierOutput);
  }
  // Less than one full line is left, so padding makes the size exact: a filler of 150 takes two
  // 69-byte lines, and the last 12 bytes become 11 dots and a newline.
  if (filler > 0) {
    writer.append(std::string(filler - 1, '.'));
    writer.append("\n");
  }
  for (std::size_t i = 0; i < banners; ++i) writer.append(kExport);
  writer.append(tail);
  writer.finish();
}

std::uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

}  // namespace pexamo::test
