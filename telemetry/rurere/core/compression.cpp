/*
 * Compresses bytes with zlib into one growing buffer, and offers two smaller byte helpers.
 * gzipped_data() feeds input and drains output in a loop, tracking both by offset, until zlib
 * reports the end of the stream. Input lengths beyond zlib's unsigned int counters are handed over
 * in pieces, for deflate and CRC alike. Failures leave through fail(), which tolerates a null
 * error pointer.
 */
#include "telemetry/rurere/core/compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "telemetry/rurere/core/errors.h"

namespace rurere {
namespace {

// Closes the stream on every path.
class DeflateStream final {
 public:
  DeflateStream() = default;
  // A copy would end the same zlib state twice.
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (initialized_) deflateEnd(&stream_);
  }
  bool init(int level) {
    // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's own. On failure
    // initialized_ stays false, so the destructor skips deflateEnd.
    initialized_ =
        deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    return initialized_;
  }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool initialized_ = false;
};

void fail(std::optional<platform::Error>* error, const char* message) {
  if (error != nullptr) *error = error_with_description(RurereError::compressionError, message);
}

constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

}  // namespace

std::optional<RurereData> gzipped_data(std::span<const std::uint8_t> data, int level,
                                       std::optional<platform::Error>* error) {
  // Tested before the level is, so empty input succeeds even with a level zlib would refuse.
  if (data.empty()) return RurereData();
  DeflateStream deflater;
  if (!deflater.init(level)) {
    fail(error, "deflateInit2 error");
    return std::nullopt;
  }
  z_stream& stream = deflater.get();
  // Room for the whole stream in one pass: the larger of the customary
  // length × 1.02 + 50 and zlib's own bound, grown should zlib still want more.
  const auto estimate = static_cast<std::size_t>(static_cast<double>(data.size()) * 1.02) + 50;
  // For 1000 bytes the estimate is 1070.
  RurereData output(std::max<std::size_t>(estimate, deflateBound(&stream, data.size())));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    const std::size_t inChunk = std::min(data.size() - consumed, kMaxChunk);
    stream.next_in = const_cast<Bytef*>(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(inChunk);
    // Resizing may move the buffer, which is why next_out is set again from the offset in each
    // round.
    if (produced == output.size()) output.resize(output.size() + output.size() / 2 + 64);
    const std::size_t outChunk = std::min(output.size() - produced, kMaxChunk);
    stream.next_out = output.data() + produced;
    stream.avail_out = static_cast<uInt>(outChunk);
    // Once the remaining input fits one chunk this stays true, so Z_FINISH is repeated until the
    // stream ends, as zlib requires.
    const bool lastInput = consumed + inChunk == data.size();
    const int status = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
    consumed += inChunk - stream.avail_in;
    produced += outChunk - stream.avail_out;
    if (status == Z_STREAM_END) break;
    // Z_BUF_ERROR with the output full only means more room is needed, and the loop goes on; with
    // room left, no progress is possible and another round would repeat forever.
    const bool stalled = status == Z_BUF_ERROR && stream.avail_out != 0;
    if ((status != Z_OK && status != Z_BUF_ERROR) || stalled) {
      fail(error, "deflate error");
      return std::nullopt;
    }
  }
  output.resize(produced);
  return output;
}

std::optional<RurereData> nul_terminated_data(const std::optional<RurereData>& data) {
  if (!data) return std::nullopt;
  RurereData copy;
  copy.reserve(data->size() + 1);
  copy.assign(data->begin(), data->end());
  copy.push_back(0);
  return copy;
}

std::uint32_t crc32_of_string(std::string_view text) {
  // Gives the starting value, which is also the result for empty text. Each piece continues from
  // the previous CRC, so the cuts do not alter the result.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!text.empty()) {
    const std::size_t chunk = std::min(text.size(), kMaxChunk);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(chunk));
    text.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace rurere
