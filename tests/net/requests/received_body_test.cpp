// A data request's body while it arrives: every byte in order whatever the
// chunking and whether a length was announced, no more room made for an
// announced length than the bytes can earn, one buffer lent out until more
// bytes arrive, and a lent buffer never changed afterwards.
#include "net/requests/received_body.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace pneumatic {
namespace {

constexpr std::size_t kLimit = ReceivedBody::kContiguousLimit;
constexpr std::size_t kBlock = ReceivedBody::kBlockSize;

// Bytes that differ from their neighbours and from a shifted copy of themselves.
Bytes pattern(std::size_t offset, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = offset + i;
    bytes[i] = static_cast<std::uint8_t>((at * 131) ^ (at >> 9));
  }
  return bytes;
}

struct Case {
  const char* name;
  std::size_t announced;
  std::vector<std::size_t> chunks;
};

TEST(ReceivedBody, KeepsEveryByteInOrder) {
  const std::vector<Case> cases = {
      {"one small chunk", 0, {100}},
      {"an empty chunk first", 0, {0, 10}},
      {"up to the contiguous limit", 0, {kLimit / 2, kLimit / 2}},
      {"just past the limit", 0, {kLimit, 1}},
      {"many reads past several blocks", 0, std::vector<std::size_t>(40, 256 * 1024 + 3)},
      {"a chunk larger than a block", 0, {1000, 2 * kBlock + 5, 17}},
      {"an announced length", 3 * kBlock, {kBlock, kBlock, kBlock}},
      {"more than announced", 1000, {1000, kLimit, kBlock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBody body;
    EXPECT_FALSE(body.hasValue());
    std::size_t offset = 0;
    for (const std::size_t size : c.chunks) {
      body.append(pattern(offset, size), offset == 0 ? c.announced : 0);
      offset += size;
      EXPECT_EQ(body.size(), offset);
    }
    EXPECT_TRUE(body.hasValue());
    const auto lent = body.lend();
    ASSERT_TRUE(lent);
    EXPECT_EQ(*lent, pattern(0, offset));
    // Nothing arrived since: the same buffer again.
    EXPECT_EQ(body.lend(), lent);
    EXPECT_EQ(body.size(), offset);
  }
}

TEST(ReceivedBody, AnAnnouncedLengthReservesAtMostTheContiguousLimit) {
  struct Reservation {
    const char* name;
    std::size_t announced;
    std::size_t first;
    std::size_t capacity;
  };
  const std::vector<Reservation> cases = {
      {"a short body: its exact length", 1000, 100, 1000},
      {"up to the limit", kLimit, 10, kLimit},
      {"a gibibyte announced, a kibibyte sent", std::size_t{1} << 30, 1024, kLimit},
      {"a first chunk larger than the limit", 3 * kLimit, kLimit + 1, kLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBody body;
    body.append(pattern(0, c.first), c.announced);
    const auto lent = body.lend();
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->capacity(), c.capacity);
  }
}

TEST(ReceivedBody, ALentBufferStaysAsItWasLent) {
  for (const std::size_t first : {std::size_t{100}, kLimit + kBlock}) {
    SCOPED_TRACE(first);
    ReceivedBody body;
    body.append(pattern(0, first), 0);
    const auto early = body.lend();
    const Bytes earlyCopy = *early;
    const auto* earlyData = early->data();
    body.append(pattern(first, 5000), 0);
    body.append(pattern(first + 5000, kBlock), 0);
    const auto late = body.lend();
    EXPECT_NE(late, early);
    EXPECT_EQ(*early, earlyCopy);
    EXPECT_EQ(early->data(), earlyData);
    EXPECT_EQ(*late, pattern(0, first + 5000 + kBlock));
  }
}

TEST(ReceivedBody, ResetForgetsTheBodyButNotWhatWasLent) {
  ReceivedBody body;
  body.append(pattern(0, kLimit + 10), 0);
  const auto lent = body.lend();
  body.append(pattern(kLimit + 10, 10), 0);
  body.reset();
  EXPECT_FALSE(body.hasValue());
  EXPECT_EQ(body.size(), 0u);
  EXPECT_EQ(body.lend(), nullptr);
  EXPECT_EQ(*lent, pattern(0, kLimit + 10));
  body.append(pattern(0, 3), 0);
  EXPECT_EQ(*body.lend(), pattern(0, 3));
}

}  // namespace
}  // namespace pneumatic
