// The readers of call-frame information on damaged tables: a CIE and FDE
// laid out in a buffer of exactly their size stand for an image, and
// programs carry operands no compiler writes. Every reader must stay inside
// the buffer and the arithmetic on the operands must stay defined (the
// sanitizer build stops on undefined arithmetic).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes uleb(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

Bytes sleb(std::int64_t value) {
  Bytes out;
  for (;;) {
    const std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if ((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0)) {
      out.push_back(byte);
      return out;
    }
    out.push_back(byte | 0x80);
  }
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct OffsetCase {
  std::string name;
  Bytes fdeProgram;
  int reg;  // the register whose offset rule is checked; -1 for the CFA
  std::int64_t offset;
};

void PrintTo(const OffsetCase& c, std::ostream* out) {
  *out << c.name;
}

class FactoredOffsetTest : public testing::TestWithParam<OffsetCase> {};

// Offsets are factored by the data alignment (-8 here); an operand near
// the ends of the 64-bit range gives a product that wraps as the address
// arithmetic after it does.
TEST_P(FactoredOffsetTest, WrapsModuloTheAddressSize) {
  const Bytes cie = {0x0c, 7, 8};  // def_cfa rsp+8
  const Bytes& fde = GetParam().fdeProgram;
  RurereCrashFrameDescription description{};
  description.pcBegin = 0x1000;
  description.pcEnd = 0x2000;
  description.codeAlignment = 1;
  description.dataAlignment = -8;
  description.returnAddressRegister = 16;
  description.cieInstructions = cie.data();
  description.cieInstructionsEnd = cie.data() + cie.size();
  description.fdeInstructions = fde.data();
  description.fdeInstructionsEnd = fde.data() + fde.size();
  RurereCrashFrameRules rules;
  ASSERT_TRUE(cfa_rules_for(&description, 0x1800, &rules));
  if (GetParam().reg < 0) {
    EXPECT_EQ(rules.cfaOffset, GetParam().offset);
  } else {
    EXPECT_EQ(rules.registers[GetParam().reg].offset, GetParam().offset);
  }
}

constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;

INSTANTIATE_TEST_SUITE_P(
    DamagedOperands, FactoredOffsetTest,
    testing::Values(
        // (2^62 + 1) * -8 = -2^65 - 8, which is -8 modulo 2^64.
        OffsetCase{"offset", join({{0x86}, uleb(kQuarter + 1)}), 6, -8},
        OffsetCase{"offset_extended", join({{0x05, 6}, uleb(kQuarter + 1)}), 6, -8},
        OffsetCase{"offset_extended_sf",
                   join({{0x11, 6}, sleb(-static_cast<std::int64_t>(kQuarter) - 1)}), 6, 8},
        OffsetCase{"def_cfa_sf", join({{0x12, 7}, sleb(-static_cast<std::int64_t>(kQuarter) - 1)}),
                   -1, 8},
        OffsetCase{"def_cfa_offset_sf",
                   join({{0x13}, sleb(static_cast<std::int64_t>(kQuarter) + 1)}), -1, -8},
        OffsetCase{"val_offset", join({{0x14, 6}, uleb(kQuarter + 1)}), 6, -8},
        OffsetCase{"val_offset_sf",
                   join({{0x15, 6}, sleb(static_cast<std::int64_t>(kQuarter) + 1)}), 6, -8},
        // -(2^63 + 1) does not fit before the factor is applied either.
        OffsetCase{"GNU_negative_offset_extended", join({{0x2f, 6}, uleb((kQuarter << 1) + 1)}), 6,
                   8}),
    [](const testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

Bytes u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A CIE with augmentation "zR" and the given augmentation length, whose
// pointers are 4-byte absolute values, then an FDE for [0x1000, 0x1100)
// with a one-instruction program. Nothing follows the FDE.
Bytes imageWithAugmentationLength(Bytes augmentationLength) {
  const Bytes cieBody = join({u32(0), {1, 'z', 'R', 0, 1, 0x78, 16}, augmentationLength, {0x03}});
  const Bytes cie = join({u32(static_cast<std::uint32_t>(cieBody.size())), cieBody});
  const Bytes fdeBody = join(
      {u32(static_cast<std::uint32_t>(cie.size() + 4)), u32(0x1000), u32(0x100), {0}, {0x0e, 16}});
  return join({cie, u32(static_cast<std::uint32_t>(fdeBody.size())), fdeBody});
}

// Parses the image's FDE from a heap copy of exactly the image's size.
bool parseFde(const Bytes& image, RurereCrashFrameDescription* description) {
  const std::size_t cieSize = 4 + image[0];
  const auto start = reinterpret_cast<std::uintptr_t>(image.data());
  return eh_frame_parse_fde(image.data() + cieSize, start, start + image.size(), description);
}

TEST(EhFrameEntryTest, AWellFormedEntryDescribesItsRange) {
  const Bytes image = imageWithAugmentationLength({1});
  RurereCrashFrameDescription description{};
  ASSERT_TRUE(parseFde(image, &description));
  EXPECT_EQ(description.pcBegin, 0x1000u);
  EXPECT_EQ(description.pcEnd, 0x1100u);
  EXPECT_EQ(description.codeAlignment, 1u);
  EXPECT_EQ(description.dataAlignment, -8);
  EXPECT_EQ(description.returnAddressRegister, 16u);
  EXPECT_EQ(description.pointerEncoding, 0x03);
  EXPECT_EQ(Bytes(description.fdeInstructions, description.fdeInstructionsEnd), (Bytes{0x0e, 16}));
}

// The augmentation data must lie inside its CIE; a length that reaches
// past it (or past the end of the address space) fails the entry before
// anything is read there.
TEST(EhFrameEntryTest, AugmentationDataReachingPastItsCieFailsTheEntry) {
  for (const Bytes& length : {uleb(2), uleb(4096), uleb(~std::uint64_t{0})}) {
    const Bytes image = imageWithAugmentationLength(length);
    RurereCrashFrameDescription description{};
    EXPECT_FALSE(parseFde(image, &description)) << "augmentation length bytes " << length.size();
  }
}

}  // namespace
