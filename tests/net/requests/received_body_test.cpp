// A data request's body while it arrives: every byte in order whatever the
// chunking and whether a length was announced, no more room made for an
// announced length than the bytes can earn, and once they have earned it the
// rest written in place; one buffer lent out until more bytes arrive, and a
// lent buffer never changed afterwards.
#include "net/requests/received_body.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

namespace pneumatic {
namespace {

constexpr std::size_t kLimit = ReceivedBody::kContiguousLimit;
constexpr std::size_t kBlock = ReceivedBody::kBlockSize;
constexpr std::size_t kShare = ReceivedBody::kProofShare;

// `count` chunks of `size` bytes, then one of `rest` (if not 0).
std::vector<std::size_t> chunksOf(std::size_t count, std::size_t size, std::size_t rest = 0) {
  std::vector<std::size_t> chunks(count, size);
  if (rest != 0) chunks.push_back(rest);
  return chunks;
}

// Bytes that differ from their neighbours and from a shifted copy of themselves.
Bytes pattern(std::size_t offset, std::size_t size) {
  // Made once, sliced after: the bodies here run to tens of MiB.
  static const Bytes whole = [] {
    Bytes bytes(std::size_t{64} << 20);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      bytes[at] = static_cast<std::uint8_t>((at * 131) ^ (at >> 9));
    }
    return bytes;
  }();
  EXPECT_LE(offset + size, whole.size());
  const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(std::min(offset, whole.size()));
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(
                                  std::min(size, whole.size() - std::min(offset, whole.size()))));
}

// Appends `chunks` of the pattern in order, the first with `announced`, and
// after each calls `afterEach` with the number of bytes appended so far;
// gives their total.
std::size_t appendChunks(ReceivedBody& body, std::size_t announced,
                         const std::vector<std::size_t>& chunks,
                         const std::function<void(std::size_t)>& afterEach = {}) {
  std::size_t offset = 0;
  for (const std::size_t size : chunks) {
    body.append(pattern(offset, size), offset == 0 ? announced : 0);
    offset += size;
    if (afterEach) afterEach(offset);
  }
  return offset;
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
      {"an announced length proven by its first chunk", 4 * kLimit, chunksOf(16, 256 * 1024)},
      {"an announced length proven from the blocks", 8 * kBlock, chunksOf(128, 256 * 1024)},
      {"proven, then ending short of the announced length", 8 * kBlock,
       chunksOf(40, 256 * 1024, 3)},
      {"proven, then more than announced", 2 * kBlock, {kBlock, kBlock, kBlock + 5, 7}},
      {"exactly the announced length in odd chunks", 2 * kBlock + 1,
       chunksOf(31, 256 * 1024 + 1, 2 * kBlock + 1 - 31 * (256 * 1024 + 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBody body;
    EXPECT_FALSE(body.hasValue());
    const std::size_t offset = appendChunks(body, c.announced, c.chunks, [&](std::size_t appended) {
      EXPECT_EQ(body.size(), appended);
    });
    EXPECT_TRUE(body.hasValue());
    const auto lent = body.lend();
    ASSERT_TRUE(lent);
    EXPECT_EQ(*lent, pattern(0, offset));
    // Nothing arrived since: the same buffer again.
    EXPECT_EQ(body.lend(), lent);
    EXPECT_EQ(body.size(), offset);
  }
}

TEST(ReceivedBody, AnAnnouncedLengthIsReservedOnceTheBytesProveIt) {
  // The capacity of the buffer lent after the chunks: the announced length
  // once the bytes proved it, otherwise no more than the bytes (joined) or
  // the first buffer.
  struct Reservation {
    const char* name;
    std::size_t announced;
    std::vector<std::size_t> chunks;
    std::size_t capacity;
  };
  const std::size_t proof = 64 * kLimit / kShare;
  const std::vector<Reservation> cases = {
      {"a short body: its exact length", 1000, {100}, 1000},
      {"up to the limit", kLimit, {10}, kLimit},
      {"a gibibyte announced, a kibibyte sent", std::size_t{1} << 30, {1024}, kLimit},
      {"a first chunk that proves the length", 3 * kLimit, {kLimit + 1}, 3 * kLimit},
      {"a first chunk larger than the limit, short of the proof",
       64 * kLimit,
       {kLimit + 1},
       kLimit + 1},
      {"one byte short of the proof: joined at its size", 64 * kLimit,
       chunksOf(proof / kLimit - 1, kLimit, kLimit - 1), proof - 1},
      {"the proof: the announced length", 64 * kLimit, chunksOf(proof / kLimit, kLimit),
       64 * kLimit},
      {"past the proof", 64 * kLimit, chunksOf(2 * proof / kLimit, kLimit, 5), 64 * kLimit},
      {"more than announced: joined at its size", 2 * kBlock, {kBlock, kBlock, 5}, 2 * kBlock + 5},
      {"no length: joined at its size", 0, chunksOf(3, kBlock), 3 * kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBody body;
    const std::size_t offset = appendChunks(body, c.announced, c.chunks);
    const auto lent = body.lend();
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->capacity(), c.capacity);
    EXPECT_EQ(*lent, pattern(0, offset));
  }
}

TEST(ReceivedBody, WhatALengthReservesStaysAMultipleOfWhatArrived) {
  // After every chunk: until the bytes prove the length, no more is held
  // than they fill, the first buffer and one block; once they prove it and
  // outgrow the first buffer, the announced length and nothing else (the
  // rest is written in place, and no join follows) until more than announced
  // arrives.
  struct Body {
    const char* name;
    std::size_t announced;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Body> bodies = {
      {"a gibibyte announced, twenty mebibytes sent", std::size_t{1} << 30,
       chunksOf(80, 256 * 1024)},
      {"a truthful length", 6 * kBlock, chunksOf(96, 256 * 1024)},
      {"a truthful length in chunks of a block and more", 6 * kBlock,
       chunksOf(5, kBlock + 3, kBlock - 15)},
      {"more than announced", 4 * kBlock, chunksOf(96, 256 * 1024)},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    ReceivedBody body;
    const std::size_t total = appendChunks(body, b.announced, b.chunks, [&](std::size_t offset) {
      SCOPED_TRACE(offset);
      const bool proven =
          offset <= b.announced && b.announced / kShare <= offset && offset > kLimit;
      if (proven) {
        EXPECT_EQ(body.reserved(), b.announced);
      } else {
        EXPECT_LE(body.reserved(), offset + kLimit + kBlock);
      }
      EXPECT_LE(body.reserved(), std::max(kShare * offset, offset + kLimit + kBlock));
    });
    EXPECT_EQ(*body.lend(), pattern(0, total));
  }
}

// The pages of [begin, begin + bytes) that are resident, in bytes.
std::size_t residentBytes(const std::uint8_t* begin, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident((to - from) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
  return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                [](unsigned char r) { return (r & 1) != 0; })) *
         page;
}

TEST(ReceivedBody, ThePagesOfAReservedLengthAreCommittedNoFurtherThanTheBytes) {
  // A proven length reserves the whole body at once, but pages are committed
  // only a little ahead of the bytes written (a transparent huge page on
  // systems that map them everywhere is the most that may come on top).
  constexpr std::size_t kAnnounced = 16 * kBlock;
  constexpr std::size_t kSlack = ReceivedBody::kCommitStep + (std::size_t{2} << 20);
  for (const std::size_t sent : {kAnnounced / kShare + 1, 3 * kBlock + 5, kAnnounced - 1}) {
    SCOPED_TRACE(sent);
    ReceivedBody body;
    constexpr std::size_t kRead = 200 * 1024 + 7;
    appendChunks(body, kAnnounced, chunksOf(sent / kRead, kRead, sent % kRead));
    const auto lent = body.lend();
    ASSERT_EQ(lent->capacity(), kAnnounced);
    ASSERT_EQ(*lent, pattern(0, sent));
    const std::size_t resident = residentBytes(lent->data(), lent->capacity());
    EXPECT_GE(resident + 4096, sent);
    EXPECT_LE(resident, sent + kSlack);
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

TEST(ReceivedBody, ALendBeforeOrAfterTheProofLeavesTheLentBufferAsItWas) {
  // The length is proven at 2 MiB. Each lent buffer is checked after every
  // later chunk; the proof copies a lent buffer rather than taking it over, and a
  // proven body lent goes on in a new buffer of the announced length.
  constexpr std::size_t kAnnounced = 2 * kShare * kLimit;
  struct Lent {
    std::shared_ptr<const Bytes> buffer;
    Bytes copy;
    const std::uint8_t* data;
  };
  struct Lendings {
    const char* name;
    std::vector<std::size_t> at;  // the sizes at which the body is lent
  };
  const std::vector<Lendings> lendings = {
      {"before the proof", {kLimit / 2}},
      {"after the proof", {3 * kLimit}},
      {"before and after, again and again",
       {kLimit / 2, kLimit + kLimit / 2, 2 * kLimit + kLimit / 2, 6 * kLimit}},
  };
  for (const auto& [name, lendAt] : lendings) {
    SCOPED_TRACE(name);
    ReceivedBody body;
    std::vector<Lent> lent;
    appendChunks(body, kAnnounced, chunksOf(kAnnounced / (kLimit / 2), kLimit / 2),
                 [&](std::size_t offset) {
                   // Its bytes are compared at the end: a change would have stayed.
                   for (const auto& l : lent) {
                     EXPECT_EQ(l.buffer->size(), l.copy.size());
                     EXPECT_EQ(l.buffer->data(), l.data);
                   }
                   // Proven: one buffer of the announced length, nothing kept apart.
                   if (offset >= 2 * kLimit) {
                     EXPECT_EQ(body.reserved(), kAnnounced) << offset;
                   }
                   if (std::find(lendAt.begin(), lendAt.end(), offset) != lendAt.end()) {
                     const auto buffer = body.lend();
                     EXPECT_EQ(*buffer, pattern(0, offset));
                     lent.push_back({buffer, *buffer, buffer->data()});
                   }
                 });
    ASSERT_EQ(lent.size(), lendAt.size());
    for (const auto& l : lent) EXPECT_EQ(*l.buffer, l.copy);
    const auto whole = body.lend();
    EXPECT_EQ(*whole, pattern(0, kAnnounced));
    EXPECT_EQ(whole->capacity(), kAnnounced);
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
