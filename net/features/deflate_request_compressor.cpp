/*
 * Compresses request bodies into the zlib format and labels them with a Content-Encoding header. A
 * request enters through adapt(), decide() chooses between keeping, failing and compressing it,
 * and deflateEncoded() frames the raw stream from appendRawDeflate() with a header and a checksum.
 * The new body and the header are set only after compression succeeds, and errors travel back as
 * results to the completion.
 */
#include "net/features/deflate_request_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "net/core/http_headers.h"

namespace pneumatic {
namespace {

// The platform's "compression failed" error code.
constexpr std::int64_t kCompressionFailed = 5376;
// The level the fixed header bytes advertise does not bind the encoder; this
// one balances size and speed for request bodies.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
// Raw DEFLATE: no zlib header or trailer of zlib's own.
constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;

platform::Error compressionError(const char* what) {
  return platform::Error::make(std::string(platform::ErrorDomain::cocoa), kCompressionFailed,
                               std::string("The data could not be compressed: ") + what);
}

}  // namespace

DeflateRequestCompressor::DeflateRequestCompressor(DuplicateHeaderBehavior behavior,
                                                   ShouldCompress shouldCompress)
    : duplicateHeaderBehavior(behavior) {
  // An empty predicate is ignored, so the member keeps its own initial value for decide() to call.
  if (shouldCompress) shouldCompressBodyData = std::move(shouldCompress);
}

// Adds to what out already holds and, when it returns a failure, leaves out at its former length.
// The body must not be a view into out, since growing the vector may move its storage.
platform::Result<void> appendRawDeflate(std::span<const std::uint8_t> body,
                                        std::vector<std::uint8_t>& out) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return platform::failure(compressionError("the compressor could not start"));
  }
  // Declared after the check above, so deflateEnd runs on every later return but not for a stream
  // that failed to start.
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};

  const std::size_t start = out.size();
  // zlib counts in 32-bit units. A body that fits is compressed in one call
  // straight into the output, which deflateBound() makes large enough.
  constexpr std::size_t kSlice = std::numeric_limits<uInt>::max() / 2;
  if (body.size() <= kSlice) {
    // The bound can exceed the body size, because incompressible data grows slightly. Limiting the
    // body to half of uInt's range leaves room for that, so the cast of the bound to uInt loses
    // nothing.
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(body.size()));
    out.resize(start + bound);
    stream.next_in = const_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = out.data() + start;
    stream.avail_out = static_cast<uInt>(bound);
    // With all input and enough space supplied, one Z_FINISH call must end the stream; even Z_OK
    // would mean that output is still missing.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      out.resize(start);
      return platform::failure(compressionError("the compressor failed"));
    }
    // Cuts off the unused part of the bound: with start 2, bound 20 and 9 bytes left over, out
    // ends at 13 bytes.
    out.resize(start + bound - stream.avail_out);
    return platform::success();
  }

  std::vector<std::uint8_t> chunk(1 << 20);
  std::size_t consumed = 0;
  int flush = Z_NO_FLUSH;
  // Z_FINISH accompanies the last slice only. With a 32-bit uInt, a 5 GiB body goes in as two
  // slices of 2147483647 bytes without a flush, then 1073741826 bytes with Z_FINISH.
  while (flush != Z_FINISH) {
    const std::size_t slice = std::min(body.size() - consumed, kSlice);
    stream.next_in = const_cast<Bytef*>(body.data() + consumed);
    stream.avail_in = static_cast<uInt>(slice);
    consumed += slice;
    flush = consumed == body.size() ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled chunk may mean that zlib holds more output, so the call is repeated
    // until space is left over; by then the slice is used up too. If the output ended exactly at
    // the chunk's edge, the extra call may report Z_BUF_ERROR, which is harmless, so only
    // Z_STREAM_ERROR counts as failure.
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        out.resize(start);
        return platform::failure(compressionError("the compressor failed"));
      }
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  return platform::success();
}

platform::Result<std::vector<std::uint8_t>> deflateEncoded(std::span<const std::uint8_t> body) {
  // The zlib header announces DEFLATE with a 32 KiB window, in agreement with kRawWindowBits. Read
  // as one big-endian number it is 30814, a multiple of 31 as the format demands, so neither byte
  // can change alone.
  std::vector<std::uint8_t> out{0x78, 0x5e};
  if (auto raw = appendRawDeflate(body, out); raw.failure()) {
    return platform::failure(*raw.failure());
  }
  // adler32 takes at most 4 GiB per call; adler32_z takes any size.
  const uLong checksum = adler32_z(adler32_z(0, nullptr, 0), body.data(), body.size());
  // The checksum covers the uncompressed body and goes out most significant byte first; for an
  // empty body it is 1, written 00 00 00 01.
  for (const int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<std::uint8_t>((checksum >> shift) & 0xff));
  }
  return platform::success(std::move(out));
}

// The predicate is asked before the header is looked at, so a body it declines is kept even when a
// duplicate header would otherwise be an error. Decision::compress implies that httpBody has a
// value, which both compressedRequest() overloads rely on when they dereference it.
DeflateRequestCompressor::Decision DeflateRequestCompressor::decide(
    const platform::URLRequest& request) const {
  if (!request.httpBody || !shouldCompressBodyData(*request.httpBody)) return Decision::keep;
  if (HTTPHeaders(request.allHTTPHeaderFields).value("Content-Encoding")) {
    switch (duplicateHeaderBehavior) {
      case DuplicateHeaderBehavior::error:
        return Decision::fail;
      case DuplicateHeaderBehavior::skip:
        return Decision::keep;
      case DuplicateHeaderBehavior::replace:
        break;
    }
  }
  return Decision::compress;
}

namespace {

void markDeflated(platform::URLRequest& request) {
  HTTPHeaders headers(request.allHTTPHeaderFields);
  headers.update("Content-Encoding", "deflate");
  request.allHTTPHeaderFields = headers.headerFields();
}

}  // namespace

platform::Result<platform::URLRequest> DeflateRequestCompressor::compressedRequest(
    const platform::URLRequest& request) const {
  switch (decide(request)) {
    case Decision::keep:
      return platform::success(request);
    case Decision::fail:
      return platform::failure(platform::Error(DuplicateHeaderError()));
    case Decision::compress:
      break;
  }
  auto compressed = deflateEncoded(*request.httpBody);
  if (compressed.failure()) return platform::failure(*compressed.failure());
  // Everything but the old body, which is never copied.
  platform::URLRequest result = request.withoutBody();
  result.httpBody = std::move(*compressed.success());
  markDeflated(result);
  return platform::success(std::move(result));
}

// Reuses the caller's request instead of building a second one. If compression fails, the request
// still has its old body and headers.
platform::Result<platform::URLRequest> DeflateRequestCompressor::compressedRequest(
    platform::URLRequest&& request) const {
  switch (decide(request)) {
    case Decision::keep:
      return platform::success(std::move(request));
    case Decision::fail:
      return platform::failure(platform::Error(DuplicateHeaderError()));
    case Decision::compress:
      break;
  }
  auto compressed = deflateEncoded(*request.httpBody);
  if (compressed.failure()) return platform::failure(*compressed.failure());
  // The encoder reads the old body while writing to a separate buffer, so the body can be replaced
  // only now.
  request.httpBody = std::move(*compressed.success());
  markDeflated(request);
  return platform::success(std::move(request));
}

// Compression runs on the calling thread, and the completion is called before this returns.
void DeflateRequestCompressor::adapt(platform::URLRequest request, const std::shared_ptr<Session>&,
                                     AdaptCompletion completion) {
  completion(compressedRequest(std::move(request)));
}

std::shared_ptr<DeflateRequestCompressor> makeDeflateCompressor() {
  return std::make_shared<DeflateRequestCompressor>();
}

std::shared_ptr<DeflateRequestCompressor> makeDeflateCompressor(
    DeflateRequestCompressor::DuplicateHeaderBehavior behavior,
    DeflateRequestCompressor::ShouldCompress shouldCompress) {
  return std::make_shared<DeflateRequestCompressor>(behavior, std::move(shouldCompress));
}

}  // namespace pneumatic
