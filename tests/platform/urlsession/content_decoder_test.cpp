// Response bodies through their content codings: compressed here with the
// real encoders, fed to the decoder in pieces of many sizes, each piece freed
// as soon as the decoder is done with it, as the transfer does.
#include "platform/urlsession/content_decoder.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Coding { gzip, zlib, rawDeflate, br };

Bytes deflated(const Bytes& plain, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, plain.size()));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes coded(Bytes body, const std::vector<Coding>& applied) {
  for (const Coding coding : applied) {
    switch (coding) {
      case Coding::gzip:
        body = deflated(body, 15 + 16);
        break;
      case Coding::zlib:
        body = deflated(body, 15);
        break;
      case Coding::rawDeflate:
        body = deflated(body, -15);
        break;
      case Coding::br: {
        std::size_t length = BrotliEncoderMaxCompressedSize(body.size()) + 1024;
        Bytes out(length);
        EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), body.data(),
                                          &length, out.data()));
        out.resize(length);
        body = std::move(out);
        break;
      }
    }
  }
  return body;
}

struct Decoded {
  Bytes body;
  ContentDecoder::Status last = ContentDecoder::Status::needInput;
};

// Feeds `wire` in pieces of `pieceSize` bytes, each in a buffer of its own
// that is freed once the decoder has asked for more.
Decoded decodeInPieces(std::string_view encoding, const Bytes& wire, std::size_t pieceSize) {
  auto decoder = ContentDecoder::forContentEncoding(encoding);
  Decoded result;
  if (!decoder) {
    ADD_FAILURE() << "no decoder for " << encoding;
    return result;
  }
  for (std::size_t offset = 0; offset < wire.size();) {
    const std::size_t length = std::min(pieceSize, wire.size() - offset);
    auto piece =
        std::make_unique<Bytes>(wire.begin() + static_cast<std::ptrdiff_t>(offset),
                                wire.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    decoder->feed(*piece);
    std::span<const std::uint8_t> slice;
    while ((result.last = decoder->next(&slice)) == ContentDecoder::Status::output) {
      EXPECT_LE(slice.size(), ContentDecoder::kSliceSize);
      result.body.insert(result.body.end(), slice.begin(), slice.end());
    }
    // The transfer keeps what was not taken in by copying it from the end
    // of the piece.
    EXPECT_LE(decoder->unconsumedInput(), piece->size());
    if (result.last == ContentDecoder::Status::error) break;
  }
  return result;
}

// Text whose compressed form ends in long runs: a slice can end inside one.
Bytes repetitive(std::size_t length) {
  static constexpr std::string_view kLine = "order 7, state shipped, total 12.50\n";
  Bytes body(length);
  for (std::size_t i = 0; i < length; ++i)
    body[i] = static_cast<std::uint8_t>(kLine[i % kLine.size()]);
  return body;
}

TEST(ContentDecoderTest, EveryCodingGivesBackTheBodyWhateverThePieces) {
  struct Case {
    std::string_view encoding;
    std::vector<Coding> applied;
  };
  const std::vector<Case> cases = {
      {"gzip", {Coding::gzip}},
      {"deflate", {Coding::zlib}},
      {"deflate", {Coding::rawDeflate}},
      {"br", {Coding::br}},
      {"gzip, br", {Coding::gzip, Coding::br}},
      {"deflate, gzip", {Coding::rawDeflate, Coding::gzip}},
      {"gzip, deflate", {Coding::gzip, Coding::rawDeflate}},
  };
  constexpr std::size_t kSlice = ContentDecoder::kSliceSize;
  // Bodies ending just past a slice, where the last run of the coded data
  // does not fit in the slice before it (one byte repeated: the data ends in
  // runs of 258 bytes each).
  const std::vector<Bytes> bodies = {
      repetitive(0),
      repetitive(1000),
      repetitive(kSlice),
      repetitive(kSlice + 96),
      repetitive(2 * kSlice + 3),
      Bytes(kSlice + 56, 'a'),
      Bytes(kSlice + 100, 'a'),
      Bytes(2 * kSlice + 100, 'a'),
  };
  for (const auto& c : cases) {
    for (const Bytes& body : bodies) {
      const Bytes wire = coded(body, c.applied);
      for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, wire.size()}) {
        SCOPED_TRACE(testing::Message()
                     << c.encoding << " (" << c.applied.size() << " codings, first "
                     << static_cast<int>(c.applied[0]) << "), " << body.size()
                     << " bytes in pieces of " << pieceSize);
        const auto decoded = decodeInPieces(c.encoding, wire, pieceSize);
        EXPECT_EQ(decoded.last, ContentDecoder::Status::end);
        EXPECT_EQ(decoded.body.size(), body.size());
        EXPECT_TRUE(decoded.body == body);
      }
    }
  }
}

// Raw deflate data whose first two bytes pass for a zlib header: read as zlib
// data it fails only in a later piece, and is then read again from the start.
TEST(ContentDecoderTest, RawDeflateThatLooksLikeZlibIsReadAgainFromItsFirstByte) {
  const std::string first = "the first of two stored blocks";  // 29 bytes after the header's
  const std::string second = "and the last one";
  ASSERT_EQ(first.size(), 30u);
  // Put together as text: GCC 12 at -O3 takes inserts into a vector of
  // bytes for overflows (-Wstringop-overflow).
  const std::string notLastStored29("\x08\x1d\x00\xe2\xff", 5);  // block headers
  const std::string lastStored17("\x01\x11\x00\xee\xff", 5);
  const std::string wireText =
      notLastStored29 + first.substr(0, 29) + lastStored17 + first.substr(29) + second;
  const Bytes wire(wireText.begin(), wireText.end());
  const std::string bodyText = first + second;
  const Bytes body(bodyText.begin(), bodyText.end());
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                      std::size_t{5}, std::size_t{40}, wire.size()}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << pieceSize);
    const auto decoded = decodeInPieces("deflate", wire, pieceSize);
    EXPECT_EQ(decoded.last, ContentDecoder::Status::end);
    EXPECT_EQ(std::string(decoded.body.begin(), decoded.body.end()),
              std::string(body.begin(), body.end()));
  }
  // Neither zlib nor raw deflate data (the first block's length is damaged):
  // an error, and the decoder holds no more than the piece it was given.
  Bytes damaged = wire;
  damaged[4] = 0xfd;
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{5}, std::size_t{9}}) {
    SCOPED_TRACE(testing::Message() << "damaged, pieces of " << pieceSize);
    EXPECT_EQ(decodeInPieces("deflate", damaged, pieceSize).last, ContentDecoder::Status::error);
  }
}

TEST(ContentDecoderTest, DamagedTruncatedAndTrailingBytes) {
  const Bytes body = repetitive(5000);
  Bytes damaged = coded(body, {Coding::gzip});
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0xaa;
  const auto broken = decodeInPieces("gzip", damaged, 64);
  EXPECT_EQ(broken.last, ContentDecoder::Status::error);

  Bytes truncated = coded(body, {Coding::br});
  truncated.resize(truncated.size() - 3);
  EXPECT_EQ(decodeInPieces("br", truncated, 64).last, ContentDecoder::Status::needInput);

  Bytes trailing = coded(body, {Coding::zlib});
  trailing.insert(trailing.end(), {'<', 'h', 't', 'm', 'l', '>'});
  const auto ended = decodeInPieces("deflate", trailing, 1);
  EXPECT_EQ(ended.last, ContentDecoder::Status::end);
  EXPECT_TRUE(ended.body == body);
}

// A damaged check value at the end: what came before it is handed out, in one
// piece as in many, and the outcome does not depend on the pieces either.
TEST(ContentDecoderTest, DamageAtTheEndGivesTheSameOutcomeInAnyPieces) {
  const Bytes body = repetitive(3000);
  struct Case {
    std::string_view encoding;
    std::vector<Coding> applied;
    ContentDecoder::Status last;
  };
  const std::vector<Case> cases = {
      // The gzip trailer no longer matches: a damaged body.
      {"gzip", {Coding::gzip}, ContentDecoder::Status::error},
      // The inner coding ends before the outer one's damaged trailer, which
      // is then not read, as anything after the end is not.
      {"deflate, gzip", {Coding::rawDeflate, Coding::gzip}, ContentDecoder::Status::end},
  };
  for (const auto& c : cases) {
    Bytes wire = coded(body, c.applied);
    wire[wire.size() - 6] ^= 0x01;  // in the check value of the gzip trailer
    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, wire.size()}) {
      SCOPED_TRACE(testing::Message() << c.encoding << " in pieces of " << pieceSize);
      const auto decoded = decodeInPieces(c.encoding, wire, pieceSize);
      EXPECT_EQ(decoded.last, c.last);
      EXPECT_EQ(decoded.body.size(), body.size());
      EXPECT_TRUE(decoded.body == body);
    }
  }
}

}  // namespace
}  // namespace platform::detail
