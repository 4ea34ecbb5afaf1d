// The deflate request compressor: bodies that a standard inflater (python's
// zlib) turns back into the original, and what happens to requests that
// already carry a Content-Encoding.
#include "net/features/deflate_request_compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace pneumatic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Behavior = DeflateRequestCompressor::DuplicateHeaderBehavior;

// The range constructor copies by length, so zero bytes inside the text are kept.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// zlib.decompress of the bytes, by the system's python, as bytes.
Bytes inflateWithPython(const Bytes& compressed) {
  // zlib.decompress wants the zlib wrapper, not raw deflate data, and checks the Adler-32 trailer
  // itself. A damaged stream raises in python and shows up as a non-zero exit code. The buffer
  // objects of stdin and stdout carry raw bytes, without text decoding.
  const auto result = pexamo::test::runCommand(
      {pexamo::test::kSystemPython, "-c",
       "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"},
      std::string_view(reinterpret_cast<const char*>(compressed.data()), compressed.size()));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns Bytes.
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  return bytesOf(result.stdoutText);
}

// Passing nullopt gives a request without a body, which differs from an empty one. Equal arguments
// give equal requests, so a test can build a second copy to compare against.
platform::URLRequest postRequest(std::optional<Bytes> body) {
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/upload"));
  request.httpMethod = "POST";
  request.setValue("text/plain", "Content-Type");
  request.httpBody = std::move(body);
  return request;
}

TEST(DeflateRequestCompressor, BodiesInflateToTheOriginalWithTheFixedHeaderAndTheirAdler32) {
  // The bodies run from nothing through highly repetitive data to 1 << 20 = 1048576 varied bytes,
  // so both tiny and large outputs are covered.
  const std::vector<std::pair<std::string, Bytes>> bodies = {
      {"empty", {}},
      {"short text", bytesOf("Hello, deflate!")},
      {"repetitive", Bytes(200000, 'a')},
      {"random", bytesOf(pexamo::test::deterministicBytes(1 << 20, 7))},
  };
  for (const auto& [label, body] : bodies) {
    SCOPED_TRACE(label);
    const auto encoded = deflateEncoded(body);
    ASSERT_TRUE(encoded.isSuccess());
    const Bytes& out = *encoded.success();
    // Two header bytes and four trailer bytes make 6, even for an empty body. Stopping here keeps
    // the indexing and `out.end() - 4` below within the vector.
    ASSERT_GE(out.size(), 6u);
    // 0x78 announces deflate with a 32 KiB window. The second byte makes the pair a multiple of
    // 31, as zlib requires: 0x785e = 30814 = 31 * 994.
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x5e);
    // adler32 with a null buffer returns the starting value 1. The empty body may have a null
    // data() too, and then the outer call gives 1 again.
    const uLong adler =
        adler32(adler32(0, nullptr, 0), body.data(), static_cast<uInt>(body.size()));
    const Bytes trailer(out.end() - 4, out.end());
    // The checksum is stored with its highest byte first, and each cast keeps the low 8 bits of
    // the shifted value. The extra parentheses keep the commas in the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(trailer,
              (Bytes{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                     static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
    EXPECT_EQ(inflateWithPython(out), body);
  }
  // The empty body's checksum is 1.
  const Bytes empty = *deflateEncoded(Bytes{}).success();
  EXPECT_EQ(Bytes(empty.end() - 4, empty.end()), (Bytes{0, 0, 0, 1}));
}

TEST(DeflateRequestCompressor, CompressesTheBodyAndAddsTheHeader) {
  // 5000 equal characters compress far below the 5004 bytes of input, so the size comparison does
  // not hang on the compressor's finer choices.
  const Bytes body = bytesOf(std::string(5000, 'x') + "tail");
  const auto request = postRequest(body);
  const auto adapted = DeflateRequestCompressor().compressedRequest(request);
  ASSERT_TRUE(adapted.isSuccess());
  const auto& out = *adapted.success();
  EXPECT_EQ(out.value("Content-Encoding"), "deflate");
  EXPECT_EQ(out.value("Content-Type"), "text/plain");
  ASSERT_TRUE(out.httpBody);
  EXPECT_LT(out.httpBody->size(), body.size());
  EXPECT_EQ(inflateWithPython(*out.httpBody), body);
  // The caller's request is untouched.
  EXPECT_EQ(request, postRequest(body));
}

TEST(DeflateRequestCompressor, RequestsWithoutBodyOrDeclinedByTheClosurePassUnchanged) {
  // The duplicate header is set up under a behavior that would fail on it, so success here shows
  // that the missing body is decided before the header is examined.
  auto withEncoding = postRequest(std::nullopt);
  withEncoding.setValue("gzip", "Content-Encoding");
  // No body: unchanged even with a Content-Encoding under `error`.
  const auto noBody = DeflateRequestCompressor().compressedRequest(withEncoding);
  ASSERT_TRUE(noBody.isSuccess());
  EXPECT_EQ(*noBody.success(), withEncoding);

  // Declined: unchanged, and the duplicate header is not even looked at.
  withEncoding.httpBody = bytesOf("payload");
  // Counts the closure's calls through the reference capture. One call per request is expected,
  // with the uncompressed body as its argument.
  int asked = 0;
  const DeflateRequestCompressor declining(Behavior::error, [&](const Bytes& body) {
    ++asked;
    EXPECT_EQ(body, bytesOf("payload"));
    return false;
  });
  const auto declined = declining.compressedRequest(withEncoding);
  ASSERT_TRUE(declined.isSuccess());
  EXPECT_EQ(*declined.success(), withEncoding);
  EXPECT_EQ(asked, 1);
}

TEST(DeflateRequestCompressor, AnExistingContentEncodingInAnyCaseFollowsTheBehavior) {
  const Bytes body = bytesOf("body that a gzip header already claims");
  auto request = postRequest(body);
  // Replaces the whole header set, including the Content-Type from postRequest. The lower-case
  // name sits in the middle so that the replace case can check both its position and its
  // neighbours.
  request.allHTTPHeaderFields =
      platform::HTTPHeaderFields{{"Accept", "*/*"}, {"content-encoding", "GZIP"}, {"X-After", "1"}};

  // A null closure declines nothing: the replace case below passes one as well and still gets a
  // compressed body.
  const auto failed = DeflateRequestCompressor(Behavior::error, nullptr).compressedRequest(request);
  ASSERT_TRUE(failed.isFailure());
  EXPECT_TRUE(failed.failure()->is<DeflateRequestCompressor::DuplicateHeaderError>());

  const auto skipped = DeflateRequestCompressor(Behavior::skip, nullptr).compressedRequest(request);
  ASSERT_TRUE(skipped.isSuccess());
  // Skipping leaves the body alone along with the header, since compressing it would make the
  // existing encoding claim false.
  EXPECT_EQ(*skipped.success(), request);
  EXPECT_EQ(skipped.success()->httpBody, body);

  const auto replaced =
      DeflateRequestCompressor(Behavior::replace, nullptr).compressedRequest(request);
  ASSERT_TRUE(replaced.isSuccess());
  const auto& fields = replaced.success()->allHTTPHeaderFields.fields();
  // Appending a second field instead of replacing the old one would give 4 here. The check also
  // guards the indexing below.
  ASSERT_EQ(fields.size(), 3u);
  // The new field takes over index 1 and brings its own spelling of the name, while the fields
  // around it keep their order.
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"Content-Encoding", "deflate"}));
  EXPECT_EQ(fields[0].first, "Accept");
  EXPECT_EQ(fields[2].first, "X-After");
  EXPECT_EQ(inflateWithPython(*replaced.success()->httpBody), body);
}

TEST(DeflateRequestCompressor, FactoriesMakeTheSameValues) {
  const auto plain = DeflateRequestCompressor::deflateCompressor();
  EXPECT_EQ(plain.duplicateHeaderBehavior, Behavior::error);
  // Without a custom closure even an empty body is accepted for compression, in contrast to a
  // request that has no body.
  EXPECT_TRUE(plain.shouldCompressBodyData(Bytes{}));
  const auto custom = DeflateRequestCompressor::deflateCompressor(
      Behavior::skip, [](const Bytes& body) { return body.size() > 10; });
  EXPECT_EQ(custom.duplicateHeaderBehavior, Behavior::skip);
  // The closure asks for more than 10 bytes, so 10 is declined and 11 is accepted.
  EXPECT_FALSE(custom.shouldCompressBodyData(Bytes(10)));
  EXPECT_TRUE(custom.shouldCompressBodyData(Bytes(11)));
  EXPECT_EQ(platform::Error(DeflateRequestCompressor::DuplicateHeaderError()).description(),
            "DuplicateHeaderError");
}

}  // namespace
}  // namespace pneumatic
