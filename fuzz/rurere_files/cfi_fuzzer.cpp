// Arbitrary bytes as the call-frame information the crash recorder reads
// from loaded images while it unwinds: an FDE and its CIE inside an image
// (first byte even), or a bare CIE and FDE program with the CIE's fields
// (first byte odd). The rules the programs give for an instruction are
// then applied as the unwinder applies them, their DWARF expressions
// evaluated over a small fake stack.
//
// The image and the programs are heap copies of exactly their size, so a
// read past them is caught; the expression evaluator's memory reader
// serves the fake stack and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"
#include "telemetry/rurere_crash/recording/tools/dwarf_expression.h"
#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"
#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"
#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

namespace {

constexpr int kStackWords = 64;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint16_t u16() {
    const std::uint8_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
};

// Applies the rules over the fake stack: the CFA, then every register's
// rule the way the unwinder reads a caller's register.
void applyRules(const RurereCrashFrameRules& rules, Input& in) {
  std::vector<std::uint64_t> stack(kStackWords);
  const auto low = reinterpret_cast<std::uintptr_t>(stack.data());
  const auto high = low + kStackWords * sizeof(std::uint64_t);
  for (int i = 0; i < kStackWords; ++i) {
    // Words that point back into the stack, so that dereferences chain.
    stack[static_cast<std::size_t>(i)] = low + (in.byte() % kStackWords) * 8 + (i % 3 == 0 ? 1 : 0);
  }
  std::uint64_t registers[RURERECRASH_DWARF_REGISTERS];
  for (auto& value : registers) value = low + (in.byte() % kStackWords) * 8;
  RurereCrashUnwindMemory memory;
  unwind_memory_init(&memory, low, high);
  unwind_memory_read_in_place(&memory, low, high);
  const std::uint64_t valid = (std::uint64_t{1} << RURERECRASH_DWARF_REGISTERS) - 1;
  const RurereCrashExpressionInput input{registers, RURERECRASH_DWARF_REGISTERS,
                                         valid & ~std::uint64_t{in.byte()}, &memory};

  std::uint64_t cfa = 0;
  if (rules.cfaExpression != nullptr) {
    if (!dwarf_expression_evaluate(rules.cfaExpression, rules.cfaExpressionLength, &input, false, 0,
                                   &cfa)) {
      return;
    }
  } else if (rules.cfaRegister < RURERECRASH_DWARF_REGISTERS) {
    cfa = registers[rules.cfaRegister] + static_cast<std::uint64_t>(rules.cfaOffset);
  }
  auto apply = [&](const RurereCrashRegisterRule& rule) {
    std::uint64_t value = 0;
    switch (rule.kind) {
      case RurereCrashRuleKind::offset:
        (void)unwind_memory_read(&memory, cfa + static_cast<std::uint64_t>(rule.offset), &value);
        break;
      case RurereCrashRuleKind::expression:
        if (dwarf_expression_evaluate(rule.expression, rule.expressionLength, &input, true, cfa,
                                      &value)) {
          (void)unwind_memory_read(&memory, value, &value);
        }
        break;
      case RurereCrashRuleKind::valueExpression:
        (void)dwarf_expression_evaluate(rule.expression, rule.expressionLength, &input, true, cfa,
                                        &value);
        break;
      default:
        break;
    }
  };
  for (const auto& rule : rules.registers) apply(rule);
  apply(rules.returnAddress);
}

// The image holds an FDE at a chosen offset, its CIE before it.
void fuzzImage(Input in) {
  const std::size_t fdeOffset = in.u16();
  const std::uint16_t pcStep = in.u16();
  const std::size_t imageSize = in.size > 4096 ? 4096 : in.size;
  if (imageSize == 0) return;
  std::vector<std::uint8_t> image(in.data, in.data + imageSize);
  in.data += imageSize;
  in.size -= imageSize;
  const auto start = reinterpret_cast<std::uintptr_t>(image.data());
  RurereCrashFrameDescription description;
  if (!eh_frame_parse_fde(image.data() + fdeOffset % imageSize, start, start + image.size(),
                          &description)) {
    return;
  }
  if (description.pcEnd == description.pcBegin) return;
  const std::uintptr_t pc =
      description.pcBegin + pcStep % (description.pcEnd - description.pcBegin);
  RurereCrashFrameRules rules;
  if (cfa_rules_for(&description, pc, &rules)) applyRules(rules, in);
}

// A CIE program and an FDE program with the CIE fields before them.
void fuzzPrograms(Input in) {
  RurereCrashFrameDescription description{};
  description.codeAlignment = in.byte() % 8;
  description.dataAlignment = static_cast<std::int8_t>(in.byte());
  description.returnAddressRegister = in.byte() % 40;
  description.pointerEncoding = in.byte();
  description.pcBegin = 0x100000;
  description.pcEnd = 0x200000;
  const std::uintptr_t pc = description.pcBegin + in.u16();
  const std::size_t cieSize = in.byte() % (in.size + 1);
  const std::vector<std::uint8_t> cie(in.data, in.data + cieSize);
  in.data += cieSize;
  in.size -= cieSize;
  const std::size_t fdeSize = in.byte() % (in.size + 1);
  const std::vector<std::uint8_t> fde(in.data, in.data + fdeSize);
  in.data += fdeSize;
  in.size -= fdeSize;
  description.cieInstructions = cie.data();
  description.cieInstructionsEnd = cie.data() + cie.size();
  description.fdeInstructions = fde.data();
  description.fdeInstructionsEnd = fde.data() + fde.size();
  RurereCrashFrameRules rules;
  if (cfa_rules_for(&description, pc, &rules)) applyRules(rules, in);

  // What is left, as an expression on its own.
  const std::vector<std::uint8_t> expression(in.data, in.data + in.size);
  RurereCrashFrameRules none{};
  none.cfaRegister = RURERECRASH_DWARF_SP;
  none.cfaExpression = expression.data();
  none.cfaExpressionLength = expression.size();
  Input stackBytes{expression.data(), expression.size()};
  applyRules(none, stackBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  if ((in.byte() & 1) == 0) {
    fuzzImage(in);
  } else {
    fuzzPrograms(in);
  }
  return 0;
}
