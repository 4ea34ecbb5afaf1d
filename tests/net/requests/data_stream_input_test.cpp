// The pipe behind a stream request's input-stream view: nothing dropped,
// the high-water signal and the drain handler, ends clean or with an error,
// and a reader that leaves early.
#include "net/requests/data_stream_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace pneumatic {
namespace {

using Bytes = DataStreamPipe::Bytes;

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads `count` bytes or up to the end/error, in slices of `slice`.
std::string readUpTo(platform::InputStream& input, std::size_t count, std::size_t slice) {
  std::string out;
  std::vector<std::uint8_t> buffer(slice);
  while (out.size() < count) {
    const auto n = input.read(buffer.data(), std::min(slice, count - out.size()));
    if (n <= 0) break;
    out.append(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

TEST(DataStreamPipe, KeepsEveryChunkAndSignalsAboveTheHighWaterMark) {
  auto pipe = std::make_shared<DataStreamPipe>(8);
  std::atomic<int> drains = 0;
  pipe->setDrainHandler([&] { ++drains; });
  const auto input = pipe->makeInputStream();
  input->open();

  EXPECT_FALSE(pipe->write(bytesOf("abcd")));
  EXPECT_FALSE(pipe->write(bytesOf("efgh")));  // exactly at the mark
  EXPECT_TRUE(pipe->write(bytesOf("ijklmnop")));
  EXPECT_TRUE(pipe->write(bytesOf("qrst")));  // still above: every write says so
  EXPECT_EQ(pipe->waitingBytes(), 20u);

  // Down to 5 waiting: still above half the mark (4), so no drain yet.
  EXPECT_EQ(readUpTo(*input, 15, 3), "abcdefghijklmno");
  EXPECT_EQ(drains.load(), 0);
  EXPECT_EQ(readUpTo(*input, 1, 16), "p");
  EXPECT_EQ(drains.load(), 1);
  // Once per pause: further reads do not repeat it.
  EXPECT_EQ(readUpTo(*input, 4, 16), "qrst");
  EXPECT_EQ(drains.load(), 1);

  pipe->finish(std::nullopt);
  std::uint8_t byte = 0;
  EXPECT_EQ(input->read(&byte, 1), 0);
  EXPECT_FALSE(input->streamError());
}

TEST(DataStreamPipe, AnErrorEndComesAfterTheWaitingBytes) {
  auto pipe = std::make_shared<DataStreamPipe>(1024);
  const auto input = pipe->makeInputStream();
  input->open();
  pipe->write(bytesOf("partial"));
  pipe->finish(platform::Error::posix(ECONNRESET));
  pipe->finish(std::nullopt);  // the first end counts
  EXPECT_TRUE(pipe->isFinished());
  EXPECT_TRUE(input->hasBytesAvailable());

  EXPECT_EQ(readUpTo(*input, 100, 100), "partial");
  std::uint8_t byte = 0;
  EXPECT_EQ(input->read(&byte, 1), -1);
  ASSERT_TRUE(input->streamError());
  EXPECT_EQ(input->streamError()->code(), ECONNRESET);
  EXPECT_EQ(input->status(), platform::StreamStatus::error);
  // Writes after the end are not kept.
  EXPECT_FALSE(pipe->write(bytesOf("late")));
}

TEST(DataStreamPipe, AWaitingReaderWakesForBytesAndForTheEnd) {
  auto pipe = std::make_shared<DataStreamPipe>(1024);
  const auto input = pipe->makeInputStream();
  input->open();
  EXPECT_FALSE(input->hasBytesAvailable());
  auto reader = std::async(std::launch::async, [&] { return readUpTo(*input, 100, 100); });
  // The reader blocks until the first bytes, then until the end.
  pipe->write(bytesOf("first "));
  pipe->write(bytesOf("second"));
  pipe->finish(std::nullopt);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string got = reader.get();
  EXPECT_EQ(got, "first second");
}

TEST(DataStreamPipe, AReaderLeavingEarlyDropsTheBytesAndLetsTheWriterGoOn) {
  auto pipe = std::make_shared<DataStreamPipe>(0);  // counts as 1
  EXPECT_EQ(pipe->highWaterMark(), 1u);
  std::atomic<int> drains = 0;
  pipe->setDrainHandler([&] { ++drains; });
  {
    const auto input = pipe->makeInputStream();
    input->open();
    EXPECT_TRUE(pipe->write(bytesOf("ab")));
  }  // destroyed unread
  EXPECT_EQ(drains.load(), 1);
  EXPECT_EQ(pipe->waitingBytes(), 0u);
  EXPECT_FALSE(pipe->write(bytesOf("nobody reads this")));
  EXPECT_EQ(pipe->waitingBytes(), 0u);
  EXPECT_TRUE(pipe->hasReceivedBytes());
}

}  // namespace
}  // namespace pneumatic
