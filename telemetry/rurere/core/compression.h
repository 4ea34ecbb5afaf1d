// Byte helpers of the SDK: gzip for request bodies, a NUL-terminated copy
// and CRC-32 of texts. Plain functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace rurere {

using RurereData = std::vector<std::uint8_t>;

// A gzip stream (header and trailer, 32 KB window, memory level 9, default
// strategy) of the data at a zlib level (-1 is the default). Empty input gives
// empty output. When the compressor cannot start (a level outside -1..9),
// nullopt and, through `error`, code 103 "deflateInit2 error"; any later zlib
// failure also gives nullopt (code 103, "deflate error") instead of a cut
// stream.
std::optional<RurereData> gzipped_data(std::span<const std::uint8_t> data, int level,
                                       std::optional<platform::Error>* error = nullptr);
// A copy with one zero byte appended; none stays none.
std::optional<RurereData> nul_terminated_data(const std::optional<RurereData>& data);
// zlib's CRC-32 (initial value 0) of the text's bytes (UTF-8).
std::uint32_t crc32_of_string(std::string_view text);

}  // namespace rurere
