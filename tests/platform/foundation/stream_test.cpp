/*
 * Drives input and output streams over memory, over files, and as a bound pair joined by a small
 * fixed buffer. A stream has to be opened first; reads then return a positive count, 0 at the end,
 * or -1 when the stream is closed or has failed. Most bound pair tests put the two ends on
 * separate threads, where a writer waits for space and a reader for data, and check that closing
 * an end releases whoever is waiting.
 */
#include "platform/foundation/stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/foundation/file_manager.h"
#include "tests/support/at_scope_exit.h"

namespace {

namespace fs = std::filesystem;
using platform::InputStream;
using platform::OutputStream;
using platform::StreamStatus;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The same seed gives the same bytes, so a failed transfer can be repeated. The cast keeps the low
// 8 bits of each draw.
Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

TEST(StreamTest, MemoryInputReadsInChunksThenReportsTheEnd) {
  InputStream stream(bytesOf("hello world"));
  std::uint8_t buffer[4];
  EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);  // not open yet
  EXPECT_FALSE(stream.hasBytesAvailable());
  EXPECT_EQ(stream.status(), StreamStatus::notOpen);
  stream.open();
  EXPECT_EQ(stream.status(), StreamStatus::open);

  std::string seen;
  // The 11 bytes need at least three reads into a buffer of 4, then one more that returns 0. The
  // end counts as reached only after that last read, so hasBytesAvailable() is still true just
  // before it.
  for (;;) {
    EXPECT_TRUE(stream.hasBytesAvailable());
    const auto n = stream.read(buffer, sizeof buffer);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    seen.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, "hello world");
  EXPECT_EQ(stream.status(), StreamStatus::atEnd);
  EXPECT_FALSE(stream.hasBytesAvailable());
  // Reading again at the end keeps giving 0 and is no error; after close() the answer changes to
  // -1.
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(stream.streamError());
  stream.close();
  EXPECT_EQ(stream.status(), StreamStatus::closed);
  EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::FileManager::defaultManager().createTemporaryDirectory("streams");
    // A fatal failure in SetUp skips the test body, so no test runs with an empty root.
    ASSERT_TRUE(dir.isSuccess());
    root = *dir.success();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing during
    // cleanup.
    fs::remove_all(root, ec);
  }
  fs::path root;
};

TEST_F(FileStreamTest, WritesAndReadsFiles) {
  const fs::path path = root / "out.bin";
  {
    // The scope takes the place of a close(): the stream is destroyed before the same path is
    // opened again.
    OutputStream out(path, false);
    out.open();
    // The temporary from bytesOf() lives until the end of the full expression, so its data() stays
    // valid during the call.
    ASSERT_TRUE(out.writeAll(bytesOf("first ").data(), 6));
    EXPECT_TRUE(out.hasSpaceAvailable());
    EXPECT_FALSE(out.data());  // only memory streams keep their data
  }
  {
    OutputStream out(path, true);  // appends
    out.open();
    ASSERT_TRUE(out.writeAll(bytesOf("second").data(), 6));
  }
  InputStream in(path);
  in.open();
  EXPECT_EQ(in.readAll().value(), bytesOf("first second"));

  {
    OutputStream out(path, false);  // truncates
    out.open();
    ASSERT_TRUE(out.writeAll(bytesOf("x").data(), 1));
  }
  auto again = InputStream::withFile(path);
  again->open();
  EXPECT_EQ(again->readAll().value(), bytesOf("x"));
}

TEST_F(FileStreamTest, MissingFilesReportPosixErrors) {
  InputStream in(root / "missing");
  in.open();
  // A failed open shows in status() and streamError(), so callers have to look there before they
  // read.
  EXPECT_EQ(in.status(), StreamStatus::error);
  ASSERT_TRUE(in.streamError());
  EXPECT_EQ(in.streamError()->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(in.streamError()->code(), ENOENT);
  std::uint8_t byte;
  EXPECT_EQ(in.read(&byte, 1), -1);
  EXPECT_TRUE(in.readAll().isFailure());

  OutputStream out(root / "no-dir" / "file", false);
  out.open();
  EXPECT_EQ(out.status(), StreamStatus::error);
  EXPECT_EQ(out.streamError()->code(), ENOENT);
  EXPECT_EQ(out.write(&byte, 1), -1);
}

TEST(StreamTest, MemoryOutputKeepsItsDataAfterClose) {
  auto out = OutputStream::toMemory();
  EXPECT_EQ(out->write(bytesOf("a").data(), 1), -1);  // not open
  out->open();
  EXPECT_EQ(out->write(bytesOf("abc").data(), 3), 3);
  EXPECT_EQ(out->write(bytesOf("de").data(), 2), 2);
  out->close();
  EXPECT_EQ(out->data(), bytesOf("abcde"));
}

TEST(BoundStreamTest, TransfersMegabytesIntactAcrossThreads) {
  // 3,145,745 bytes pass through a buffer of 4,093, which is 768 full buffers and 2,321 bytes
  // more, so the transfer doesn't end on a buffer boundary.
  const Bytes payload = randomBytes(3 * 1024 * 1024 + 17, 7);
  auto [input, output] = platform::makeBoundStreamPair(4096 - 3);
  input->open();
  output->open();

  std::thread writer([&, out = output] {
    // Odd chunk sizes so that writes wrap around the ring at every offset.
    std::size_t offset = 0;
    std::size_t chunk = 1;
    while (offset < payload.size()) {
      const std::size_t n = std::min(chunk, payload.size() - offset);
      const auto written = out->write(payload.data() + offset, n);
      ASSERT_GT(written, 0);
      // A write may take fewer bytes than offered, so the offset moves by the count returned, not
      // by n.
      offset += static_cast<std::size_t>(written);
      // Gives 1, 8, 57, 400, 2801, 9601 and so on, so some chunks are larger than the whole
      // buffer.
      chunk = chunk * 7 % 10007 + 1;
    }
    // The read loop ends on 0, which comes once the output is closed; without this the reader
    // would wait forever.
    out->close();
  });
  // A failed ASSERT below must not leave the writer running on the payload:
  // closing the input fails a write that waits for space, then it is joined.
  const pexamo::test::AtScopeExit stopWriter([&] {
    // False once the test has joined the writer itself, so the guard acts only on an early exit.
    if (!writer.joinable()) return;
    input->close();
    writer.join();
  });

  Bytes received;
  received.reserve(payload.size());
  std::vector<std::uint8_t> buffer(6000);
  std::size_t want = 1;
  for (;;) {
    const auto n = input->read(buffer.data(), std::min(want, buffer.size()));
    ASSERT_GE(n, 0) << input->streamError()->description();
    if (n == 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    // Stays between 1 and 5999, within the buffer of 6000, and keeps out of step with the writer's
    // chunks.
    want = want * 5 % 5999 + 1;
  }
  writer.join();
  EXPECT_EQ(input->status(), StreamStatus::atEnd);
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST(BoundStreamTest, DestroyingTheOutputEndsTheInputAfterBufferedData) {
  auto pair = platform::makeBoundStreamPair(16);
  pair.input->open();
  pair.output->open();
  ASSERT_EQ(pair.output->write(bytesOf("tail").data(), 4), 4);
  // Destroys the output without a close(). The four bytes already written must still arrive before
  // the end is reported.
  pair.output.reset();
  EXPECT_TRUE(pair.input->hasBytesAvailable());
  EXPECT_EQ(pair.input->readAll().value(), bytesOf("tail"));
  EXPECT_EQ(pair.input->status(), StreamStatus::atEnd);
}

TEST(BoundStreamTest, ClosingTheInputFailsABlockedWriterWithBrokenPipe) {
  auto [input, output] = platform::makeBoundStreamPair(8);
  input->open();
  output->open();
  std::thread writer([out = output] {
    // 64 bytes can't fit into a buffer of 8, and nobody reads, so writeAll() can't complete.
    const Bytes data(64, 1);
    // Fills the buffer, then blocks until the reader goes away.
    EXPECT_FALSE(out->writeAll(data.data(), data.size()));
  });
  // The buffer fills up before the writer blocks; then close the reader.
  for (int i = 0; i < 100000 && output->hasSpaceAvailable(); ++i) std::this_thread::yield();
  input->close();
  writer.join();
  EXPECT_EQ(output->status(), StreamStatus::error);
  ASSERT_TRUE(output->streamError());
  EXPECT_EQ(output->streamError()->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(output->streamError()->code(), EPIPE);
}

TEST(BoundStreamTest, ClosingTheInputWakesABlockedReader) {
  auto [input, output] = platform::makeBoundStreamPair(8);
  input->open();
  output->open();
  std::thread reader([in = input] {
    std::uint8_t byte;
    EXPECT_EQ(in->read(&byte, 1), -1);  // no data ever comes
  });
  // This may run before or after the reader has begun to wait; read() must return -1 in both
  // cases.
  input->close();
  reader.join();
  EXPECT_EQ(input->status(), StreamStatus::closed);
}

TEST(BoundStreamTest, SpaceAndAvailabilityFollowTheBuffer) {
  auto [input, output] = platform::makeBoundStreamPair(4);
  input->open();
  output->open();
  EXPECT_FALSE(input->hasBytesAvailable());
  EXPECT_TRUE(output->hasSpaceAvailable());
  // A single write returns the count it took instead of waiting for room for the rest, as
  // writeAll() does.
  EXPECT_EQ(output->write(bytesOf("abcdef").data(), 6), 4);  // what fits
  EXPECT_FALSE(output->hasSpaceAvailable());
  EXPECT_TRUE(input->hasBytesAvailable());
  std::uint8_t buffer[3];
  EXPECT_EQ(input->read(buffer, 3), 3);
  EXPECT_TRUE(output->hasSpaceAvailable());
  EXPECT_EQ(output->write(bytesOf("ef").data(), 2), 2);
  output->close();
  // Three of "abcd" were read, so "d" is left and "ef" lies behind it, wrapped around the end of
  // the 4-byte buffer.
  EXPECT_EQ(input->readAll().value(), bytesOf("def"));
}

}  // namespace
