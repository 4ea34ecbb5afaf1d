// Response bodies through the Content-Encoding decoder, fed in pieces of
// varying size as the transfer feeds what it reads.
//
// First byte, high bit clear: the low bits choose a Content-Encoding value
// from the table below, the next two bytes how the body is cut into pieces,
// and the rest is the body as it came from the server. Decoding never
// crashes; a slice is never empty nor larger than kSliceSize; the decoder
// never holds on to more input than it was last given, nor to bytes it was
// given before (every piece is freed as soon as the decoder is done with it);
// after the end or an error it hands out nothing more; and the body decodes
// to the same bytes and the same end whether it comes in pieces or whole.
//
// First byte, high bit set: a round trip. Its low four bits choose one of the
// recipes below (gzip, zlib-wrapped or raw deflate, br, and stacks of them),
// the next byte the encoders' settings, the two after it the pieces, and the
// rest is the body to compress; the decoder must give back exactly that body
// and then report the end. With the first byte's three bits above the recipe
// all set, the body is first repeated to a length near kSliceSize, where a
// slice ends in the middle of a coded run.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/urlsession/content_decoder.h"

namespace {

using platform::detail::ContentDecoder;
using Bytes = std::vector<std::uint8_t>;

// A broken rule stops the run and says which.
#define CHECK(condition) checked((condition), #condition, __LINE__)

void checked(bool holds, const char* rule, int line) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s (line %d)\n", rule, line);
  std::abort();
}

struct Named {
  std::string_view value;
  bool decodes;  // false: the body goes undecoded (no decoder)
};

constexpr Named kEncodings[] = {
    {"gzip", true},
    {"x-gzip", true},
    {"deflate", true},
    {"br", true},
    {"gzip, br", true},
    {"deflate, gzip", true},
    {"br, deflate", true},
    {"identity", false},
    {"identity, gzip", true},
    {"compress", false},
    {" GZip\t", true},
    {"gzip,,br", true},
    {"gzip ,\tDEFLATE", true},
    {"br, br", true},
    {"gzip, gzip, gzip, gzip, gzip", true},
    {"gzip, gzip, gzip, gzip, gzip, gzip", false},
    {"", false},
    {" , ", false},
    {"gzip, zstd", false},
    {"X-GZIP, identity", true},
};

enum class Coding { gzip, zlib, rawDeflate, br };

struct Recipe {
  std::string_view value;
  std::vector<Coding> applied;  // in the order they are applied
};

const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> table = {
      {"gzip", {Coding::gzip}},
      {"x-gzip", {Coding::gzip}},
      {"deflate", {Coding::zlib}},
      {"deflate", {Coding::rawDeflate}},
      {"br", {Coding::br}},
      {"gzip, br", {Coding::gzip, Coding::br}},
      {"deflate, gzip", {Coding::rawDeflate, Coding::gzip}},
      {"deflate, gzip", {Coding::zlib, Coding::gzip}},
      {"br, deflate", {Coding::br, Coding::rawDeflate}},
      {"identity, gzip", {Coding::gzip}},
      {"gzip, gzip", {Coding::gzip, Coding::gzip}},
      {"br,  br", {Coding::br, Coding::br}},
      {"Deflate, BR", {Coding::zlib, Coding::br}},
      {"gzip, deflate", {Coding::gzip, Coding::rawDeflate}},
  };
  return table;
}

// A small generator for piece sizes, so that changing the body does not
// change how it is cut.
class Pieces {
 public:
  Pieces(std::uint8_t a, std::uint8_t b) : state_(0x9e3779b9u ^ (a << 8 | b)) {
    static constexpr std::size_t kLargest[] = {1, 2, 7, 64, 500, 4096, 65536, 1 << 20};
    largest_ = kLargest[a & 7];
  }
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::size_t size() { return 1 + next() % largest_; }

 private:
  std::uint32_t state_;
  std::size_t largest_;
};

// Feeds `body` in pieces and hands every slice to `sink`, until the body is
// used up or `sink` says stop. Each piece lives in a buffer of its own, freed
// once the decoder is done with it; now and then the decoder is stopped after
// a slice and given what it had not taken in yet, copied, as the transfer does
// when its receiver is full.
template <typename Sink>
ContentDecoder::Status decode(ContentDecoder& decoder, std::span<const std::uint8_t> body,
                              Pieces& pieces, Sink&& sink) {
  std::size_t offset = 0;
  auto piece = std::make_unique<Bytes>();
  auto last = ContentDecoder::Status::needInput;
  for (;;) {
    if (last != ContentDecoder::Status::output) {
      if (offset >= body.size()) break;
      const std::size_t length = std::min(pieces.size(), body.size() - offset);
      const auto from = body.begin() + static_cast<std::ptrdiff_t>(offset);
      piece = std::make_unique<Bytes>(from, from + static_cast<std::ptrdiff_t>(length));
      offset += length;
      decoder.feed(*piece);
    }
    std::span<const std::uint8_t> slice;
    const auto status = decoder.next(&slice);
    CHECK(decoder.unconsumedInput() <= piece->size());
    if (last == ContentDecoder::Status::end || last == ContentDecoder::Status::error) {
      // An ended or failed body stays so, whatever comes after it.
      CHECK(status == last && slice.empty());
      continue;
    }
    last = status;
    if (status != ContentDecoder::Status::output) {
      CHECK(slice.empty());
      continue;
    }
    CHECK(!slice.empty() && slice.size() <= ContentDecoder::kSliceSize);
    if (!sink(slice)) break;
    if (pieces.next() % 4 == 0) {
      const std::size_t rest = decoder.unconsumedInput();
      piece =
          std::make_unique<Bytes>(piece->end() - static_cast<std::ptrdiff_t>(rest), piece->end());
      decoder.feed(*piece);
    }
  }
  if (last == ContentDecoder::Status::end || last == ContentDecoder::Status::error) {
    std::span<const std::uint8_t> slice;
    CHECK(decoder.next(&slice) == last && slice.empty());
  }
  return last;
}

Bytes deflated(std::span<const std::uint8_t> plain, int windowBits, std::uint8_t settings,
               Pieces& pieces) {
  z_stream stream{};
  // Quick settings only for long bodies, to keep executions quick.
  const int level = plain.size() > 65536 ? settings % 4 : settings % 10;
  static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                        Z_FIXED};
  const int strategy = kStrategies[(settings / 10) % 5];
  CHECK(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, strategy) == Z_OK);
  Bytes out(deflateBound(&stream, plain.size()) + 1024);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Sometimes a flush in the middle: an empty stored block before the rest.
  std::size_t split = plain.size();
  if (settings >= 200 && !plain.empty()) split = pieces.next() % plain.size();
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(split);
  if (split < plain.size()) {
    CHECK(deflate(&stream, Z_SYNC_FLUSH) == Z_OK);
    stream.avail_in = static_cast<uInt>(plain.size() - split);
  }
  CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes brotlied(std::span<const std::uint8_t> plain, std::uint8_t settings) {
  // The slow qualities only for short bodies, to keep executions quick.
  const int quality = plain.size() > 65536  ? settings % 3
                      : plain.size() > 8192 ? settings % 6
                                            : settings % 12;
  const int window = 10 + (settings / 12) % 15;
  std::size_t length = std::max(BrotliEncoderMaxCompressedSize(plain.size()),
                                plain.size() + plain.size() / 8 + 1024);
  Bytes out(length);
  CHECK(BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                              &length, out.data()) == BROTLI_TRUE);
  out.resize(length);
  return out;
}

void roundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const Recipe& recipe = recipes()[(data[0] & 0x0f) % recipes().size()];
  const std::uint8_t settings = data[1];
  const bool lengthened = (data[0] & 0x70) == 0x70;
  // A lengthened body comes in pieces of up to 500 bytes or more, to keep
  // executions quick.
  Pieces pieces(lengthened ? data[2] | 4 : data[2], data[3]);
  // A lengthened body repeats at least one byte.
  Bytes plain = size > 4 || !lengthened ? Bytes(data + 4, data + size) : Bytes(1, 0);
  if (lengthened) {
    // The body repeated to near the slice size, so that the first slice ends
    // inside a coded run.
    const std::ptrdiff_t delta = static_cast<std::int8_t>(data[2]) * 3;
    const auto wanted =
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(ContentDecoder::kSliceSize) + delta);
    const std::size_t unit = plain.size();
    plain.resize(wanted);
    for (std::size_t i = unit; i < wanted; ++i) plain[i] = plain[i - unit];
  }

  Bytes coded = plain;
  for (const Coding coding : recipe.applied) {
    switch (coding) {
      case Coding::gzip:
        coded = deflated(coded, 15 + 16, settings, pieces);
        break;
      case Coding::zlib:
        coded = deflated(coded, 9 + settings % 7, settings, pieces);
        break;
      case Coding::rawDeflate:
        coded = deflated(coded, -(9 + settings % 7), settings, pieces);
        break;
      case Coding::br:
        coded = brotlied(coded, settings);
        break;
    }
  }

  auto decoder = ContentDecoder::forContentEncoding(recipe.value);
  CHECK(decoder != nullptr);
  std::size_t matched = 0;
  const auto status = decode(*decoder, coded, pieces, [&](std::span<const std::uint8_t> slice) {
    CHECK(matched + slice.size() <= plain.size());
    CHECK(std::memcmp(plain.data() + matched, slice.data(), slice.size()) == 0);
    matched += slice.size();
    return true;
  });
  CHECK(status == ContentDecoder::Status::end);
  CHECK(matched == plain.size());
}

// What a body decodes to, up to a bound: a small body can stand for a great
// deal of output (the transfer takes it a slice at a time).
struct Outcome {
  Bytes output;
  ContentDecoder::Status status;
};

Outcome decodeBounded(std::string_view encoding, std::span<const std::uint8_t> body,
                      Pieces pieces) {
  auto decoder = ContentDecoder::forContentEncoding(encoding);
  Outcome outcome;
  outcome.status = decode(*decoder, body, pieces, [&](std::span<const std::uint8_t> slice) {
    outcome.output.insert(outcome.output.end(), slice.begin(), slice.end());
    return outcome.output.size() < (4u << 20);
  });
  if (outcome.status == ContentDecoder::Status::error) CHECK(!decoder->errorText().empty());
  return outcome;
}

void decodeAny(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const Named& named = kEncodings[data[0] % std::size(kEncodings)];
  CHECK((ContentDecoder::forContentEncoding(named.value) != nullptr) == named.decodes);
  if (!named.decodes) return;
  const std::span<const std::uint8_t> body(data + 3, size - 3);
  // How the body is cut changes nothing: the same bytes come out, and the
  // same end. (When the decoder fails, it may have handed out less of what
  // came before the damage in one piece than in many.)
  const Outcome cut = decodeBounded(named.value, body, Pieces(data[1], data[2]));
  const Outcome whole = decodeBounded(named.value, body, Pieces(7, data[2]));
  const std::size_t common = std::min(cut.output.size(), whole.output.size());
  CHECK(std::equal(cut.output.begin(), cut.output.begin() + static_cast<std::ptrdiff_t>(common),
                   whole.output.begin()));
  if (cut.status != ContentDecoder::Status::output &&
      whole.status != ContentDecoder::Status::output) {
    CHECK(cut.status == whole.status);
    if (cut.status != ContentDecoder::Status::error) CHECK(cut.output == whole.output);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    roundTrip(data, size);
  } else {
    decodeAny(data, size);
  }
  return 0;
}

#undef CHECK
