// The build-id note reader over hand-made note segments: a well-formed id is
// found wherever it lies among other notes, and damaged lengths end the
// search inside the segment (under ASan, a read past the buffer fails here).
#include "telemetry/rurere_crash/recording/tools/elf_notes.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Appends one note: a 12-byte header, the name with its terminating NUL, then the descriptor, each
// of the last two padded with zeros. The sizes go into the header as given and are not checked
// against the bytes written, so a test can claim a length that its data does not have.
void putNote(std::vector<std::uint8_t>& out, std::uint32_t type, const char* name,
             std::uint32_t nameSize, const std::vector<std::uint8_t>& descriptor,
             std::uint32_t descriptorSize, std::uint64_t align) {
  // Pads by the size of the whole segment so far, so alignment counts from the segment's start and
  // not from the note's.
  const auto pad = [&] {
    while (out.size() % align != 0) out.push_back(0);
  };
  const std::uint32_t header[3] = {nameSize, descriptorSize, type};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
  out.insert(out.end(), bytes, bytes + sizeof header);
  out.insert(out.end(), name, name + std::strlen(name) + 1);
  pad();
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  pad();
}

// Searched in a buffer of exactly the segment's size, so that any read past
// its end is caught.
bool find(const std::vector<std::uint8_t>& notes, std::uint64_t align, std::uint32_t maxLength,
          RurereCrashBuildIdNote* found) {
  auto exact = std::make_unique<std::uint8_t[]>(notes.size());
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!notes.empty()) std::memcpy(exact.get(), notes.data(), notes.size());
  return elf_find_build_id_note(exact.get(), notes.size(), align, maxLength, found);
}

const std::vector<std::uint8_t> kId{0x7e, 0x01, 0x1e, 0xd6, 0xdf, 0x86, 0x38, 0x77, 0xd1, 0xa2,
                                    0x5f, 0xc8, 0xd9, 0x20, 0x18, 0x88, 0x4c, 0x02, 0x2d, 0x58};

TEST(ElfNotes, TheBuildIdIsFoundAmongOtherNotesAtEitherAlignment) {
  for (const std::uint64_t align : {4U, 8U}) {
    SCOPED_TRACE(align);
    std::vector<std::uint8_t> notes;
    putNote(notes, NT_GNU_ABI_TAG, "GNU", 4, {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 16,
            align);
    // Type and name size match the real note's, so only the name bytes can rule this one out.
    putNote(notes, NT_GNU_BUILD_ID, "XYZ", 4, kId, 20, align);  // another owner's note
    // The first note takes 32 bytes and the second 36, padded to 40 at alignment 8, so this is 68
    // or 72.
    const std::uint64_t at = notes.size();
    putNote(notes, NT_GNU_BUILD_ID, "GNU", 4, kId, 20, align);
    RurereCrashBuildIdNote found{};
    ASSERT_TRUE(find(notes, align, 64, &found));
    EXPECT_EQ(found.length, 20U);
    // The 12-byte header and "GNU" with its NUL make 16 bytes, a multiple of both alignments, so
    // no padding comes before the id.
    EXPECT_EQ(found.offset, at + 12 + 4);
    EXPECT_EQ(0, std::memcmp(notes.data() + found.offset, kId.data(), kId.size()));
  }
}

TEST(ElfNotes, DamagedOrMissingNotesGiveNoId) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> notes;
    std::uint32_t maxLength;
  };
  std::vector<Case> cases;
  {
    std::vector<std::uint8_t> good;
    putNote(good, NT_GNU_BUILD_ID, "GNU", 4, kId, 20, 4);
    cases.push_back({"an id longer than the caller takes", good, 16});
    auto cut = good;
    // The note is 36 bytes with its id at 16 to 35; with 35 bytes left, only the id's last byte is
    // missing.
    cut.resize(cut.size() - 1);
    cases.push_back({"the id cut by the segment's end", cut, 64});
    cut.resize(11);
    cases.push_back({"a header one byte short of the segment's end", cut, 64});
    cut.resize(10);
    cases.push_back({"a header cut by the segment's end", cut, 64});
  }
  {
    std::vector<std::uint8_t> notes;
    // Added to the descriptor's offset of 16 in 32 bits, this size would wrap to 15 and seem to
    // fit.
    putNote(notes, NT_GNU_BUILD_ID, "GNU", 4, kId, std::numeric_limits<std::uint32_t>::max(), 4);
    cases.push_back({"a descriptor size that wraps", notes, 64});
  }
  {
    std::vector<std::uint8_t> notes;
    putNote(notes, NT_GNU_ABI_TAG, "GNU", std::numeric_limits<std::uint32_t>::max() - 1, {}, 0, 4);
    // A valid id follows the damaged note, so finding nothing shows that the search ended there
    // instead of going on.
    putNote(notes, NT_GNU_BUILD_ID, "GNU", 4, kId, 20, 4);
    cases.push_back({"a name size that wraps before the id", notes, 64});
  }
  {
    std::vector<std::uint8_t> notes;
    putNote(notes, NT_GNU_ABI_TAG, "GNU", 4, {1, 2, 3, 4}, 4, 4);
    cases.push_back({"no build-id note", notes, 64});
    cases.push_back({"an empty segment", {}, 64});
  }
  {
    std::vector<std::uint8_t> notes;
    // A matching note with a zero-length descriptor counts as not found, not as an id of length 0.
    putNote(notes, NT_GNU_BUILD_ID, "GNU", 4, {}, 0, 4);
    cases.push_back({"an empty id", notes, 64});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RurereCrashBuildIdNote found{};
    EXPECT_FALSE(find(c.notes, 4, c.maxLength, &found));
  }
}

}  // namespace
