/*
 * Runs the DWARF call frame instructions of one function up to a given pc, which leaves the rules
 * for recovering the caller's registers there. cfa_rules_for first runs the CIE's program for the
 * starting row, keeps a copy for the restore instructions, then runs the FDE's program on top.
 * Both runs share one Program and change the caller's rules in place, so after a failure those
 * rules are half done and must not be used.
 */
#include "telemetry/rurere_crash/recording/tools/cfa_rules.h"

#include <cstring>

#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"

namespace {

// Rows are kept inside Program, so the depth is fixed: four remembered rows fit, and a fifth
// nested remember_state fails the whole program.
constexpr int kRememberDepth = 4;
// Long enough for any real program; stops one that loops on damaged data.
constexpr int kMaxInstructions = 10000;

struct Program {
  const RurereCrashFrameDescription* description;
  std::uintptr_t targetPc;
  std::uintptr_t location;
  RurereCrashFrameRules* rules;
  const RurereCrashFrameRules* initial;  // for DW_CFA_restore; null in the CIE
  RurereCrashFrameRules remembered[kRememberDepth];
  int rememberedCount;
};

// The return column is matched first, so where it is also a tracked register the rule comes back
// from returnAddress and the callers copy it to registers themselves.
RurereCrashRegisterRule* ruleOf(RurereCrashFrameRules* rules, std::uint64_t reg,
                                std::uint32_t returnColumn) {
  if (reg == returnColumn) return &rules->returnAddress;
  if (reg < static_cast<std::uint64_t>(RURERECRASH_DWARF_REGISTERS)) return &rules->registers[reg];
  return nullptr;  // a register the unwinder does not track (vector registers)
}

void setRule(Program* program, std::uint64_t reg, RurereCrashRuleKind kind, std::int64_t offset,
             const std::uint8_t* expression = nullptr, std::uint64_t length = 0) {
  RurereCrashRegisterRule* rule =
      ruleOf(program->rules, reg, program->description->returnAddressRegister);
  if (rule == nullptr) return;
  *rule = {kind, offset, expression, length};
  // On aarch64 the return column is also a general register (x30).
  if (rule == &program->rules->returnAddress &&
      reg < static_cast<std::uint64_t>(RURERECRASH_DWARF_REGISTERS)) {
    program->rules->registers[reg] = *rule;
  }
}

// Puts back the rule the register had when the CIE's program ended. While that program itself runs
// there is no such row yet, and the register falls back to sameValue.
void restoreRule(Program* program, std::uint64_t reg) {
  const std::uint32_t column = program->description->returnAddressRegister;
  RurereCrashRegisterRule* rule = ruleOf(program->rules, reg, column);
  if (rule == nullptr) return;
  if (program->initial == nullptr) {
    *rule = {RurereCrashRuleKind::sameValue, 0, nullptr, 0};
    return;
  }
  *rule = *ruleOf(const_cast<RurereCrashFrameRules*>(program->initial), reg, column);
  if (rule == &program->rules->returnAddress &&
      reg < static_cast<std::uint64_t>(RURERECRASH_DWARF_REGISTERS)) {
    program->rules->registers[reg] = *rule;
  }
}

// A factored offset times the data alignment, modulo 2^64 like the
// address arithmetic it feeds: a damaged program's product does not fit.
std::int64_t scaled(std::uint64_t factor, std::int64_t dataAlignment) {
  // A factor of 2 with alignment -8 wraps to 2^64 - 16, which reads back as -16.
  return static_cast<std::int64_t>(factor * static_cast<std::uint64_t>(dataAlignment));
}

// Moves the location on; false once it passes the target (the rules are
// then those of the target).
bool advance(Program* program, std::uint64_t delta) {
  program->location += delta * program->description->codeAlignment;
  // A row holds from its own location on, so one that starts exactly at the target still applies:
  // with codeAlignment 4, a delta of 3 from 0x100 stops the run for target 0x108 but not for
  // 0x10c.
  return program->location <= program->targetPc;
}

// True means that rules holds the row for the target, either because the next row starts beyond it
// or because the instructions ended first and the last row covers the rest. False means the
// program could not be followed.
bool run(Program* program, const std::uint8_t* start, const std::uint8_t* end,
         std::uintptr_t copyBias) {
  RurereCrashDwarfReader reader = dwarf_reader_of_copy(start, end, copyBias);
  const std::int64_t dataAlignment = program->description->dataAlignment;
  RurereCrashFrameRules* rules = program->rules;
  for (int step = 0; step < kMaxInstructions; ++step) {
    if (reader.cursor >= reader.end) return dwarf_reader_ok(&reader);
    const std::uint8_t opcode = dwarf_read_u8(&reader);
    const std::uint8_t operand = opcode & 0x3f;
    // The top two bits pick the three compact instructions, whose first operand is in the low six
    // bits: 0x86 followed by 2, with data alignment -8, puts register 6 at CFA - 16. With both
    // bits clear the whole byte is the opcode, decoded by the second switch.
    switch (opcode & 0xc0) {
      case 0x40:
        if (!advance(program, operand)) return true;
        continue;
      case 0x80:
        setRule(program, operand, RurereCrashRuleKind::offset,
                scaled(dwarf_read_uleb(&reader), dataAlignment));
        continue;
      case 0xc0:
        restoreRule(program, operand);
        continue;
      default:
        break;
    }
    switch (opcode) {
      case 0x00:  // nop
        break;
      case 0x01: {  // set_loc
        const RurereCrashPointerBases bases{0, 0, 0};
        const std::uintptr_t location =
            dwarf_read_pointer(&reader, program->description->pointerEncoding, &bases);
        if (location > program->targetPc) return dwarf_reader_ok(&reader);
        program->location = location;
        break;
      }
      case 0x02:
        // The delta comes from bytes after the opcode, so stopping on it counts as success only if
        // that read did not fail.
        if (!advance(program, dwarf_read_u8(&reader))) return dwarf_reader_ok(&reader);
        break;
      case 0x03:
        if (!advance(program, dwarf_read_u16(&reader))) return dwarf_reader_ok(&reader);
        break;
      case 0x04:
        if (!advance(program, dwarf_read_u32(&reader))) return dwarf_reader_ok(&reader);
        break;
      case 0x05: {  // offset_extended
        // Read in its own statement because C++ leaves the order of evaluating arguments open, and
        // the register comes before the offset in the program.
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        setRule(program, reg, RurereCrashRuleKind::offset,
                scaled(dwarf_read_uleb(&reader), dataAlignment));
        break;
      }
      case 0x06:  // restore_extended
        restoreRule(program, dwarf_read_uleb(&reader));
        break;
      case 0x07:  // undefined
        setRule(program, dwarf_read_uleb(&reader), RurereCrashRuleKind::undefined, 0);
        break;
      case 0x08:  // same_value
        setRule(program, dwarf_read_uleb(&reader), RurereCrashRuleKind::sameValue, 0);
        break;
      case 0x09: {  // register
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        setRule(program, reg, RurereCrashRuleKind::inRegister,
                static_cast<std::int64_t>(dwarf_read_uleb(&reader)));
        break;
      }
      case 0x0a:  // remember_state
        if (program->rememberedCount >= kRememberDepth) return false;
        program->remembered[program->rememberedCount++] = *rules;
        break;
      case 0x0b:  // restore_state: the whole row, CFA included
        if (program->rememberedCount == 0) return false;
        *rules = program->remembered[--program->rememberedCount];
        break;
      case 0x0c:  // def_cfa
        rules->cfaRegister = static_cast<std::uint32_t>(dwarf_read_uleb(&reader));
        rules->cfaOffset = static_cast<std::int64_t>(dwarf_read_uleb(&reader));
        rules->cfaExpression = nullptr;
        break;
      case 0x0d:  // def_cfa_register
        // The offset stays as it was: after push rbp and mov rbp, rsp on x86-64 the CFA goes from
        // rsp + 16 to rbp + 16.
        rules->cfaRegister = static_cast<std::uint32_t>(dwarf_read_uleb(&reader));
        rules->cfaExpression = nullptr;
        break;
      case 0x0e:  // def_cfa_offset
        rules->cfaOffset = static_cast<std::int64_t>(dwarf_read_uleb(&reader));
        break;
      case 0x0f: {  // def_cfa_expression
        const std::uint64_t length = dwarf_read_uleb(&reader);
        // Only the place and length are noted and the bytes stepped over; the rules point into the
        // instruction bytes, which must therefore outlive them.
        rules->cfaExpression = reader.cursor;
        rules->cfaExpressionLength = length;
        dwarf_skip(&reader, length);
        break;
      }
      case 0x10:    // expression
      case 0x16: {  // val_expression
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        const std::uint64_t length = dwarf_read_uleb(&reader);
        // The operands are alike; by the DWARF rules 0x10 computes the address where the register
        // was saved, 0x16 the register's value itself.
        setRule(
            program, reg,
            opcode == 0x10 ? RurereCrashRuleKind::expression : RurereCrashRuleKind::valueExpression,
            0, reader.cursor, length);
        dwarf_skip(&reader, length);
        break;
      }
      case 0x11: {  // offset_extended_sf
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        setRule(program, reg, RurereCrashRuleKind::offset,
                scaled(static_cast<std::uint64_t>(dwarf_read_sleb(&reader)), dataAlignment));
        break;
      }
      case 0x12:  // def_cfa_sf
        rules->cfaRegister = static_cast<std::uint32_t>(dwarf_read_uleb(&reader));
        rules->cfaOffset =
            scaled(static_cast<std::uint64_t>(dwarf_read_sleb(&reader)), dataAlignment);
        rules->cfaExpression = nullptr;
        break;
      case 0x13:  // def_cfa_offset_sf
        rules->cfaOffset =
            scaled(static_cast<std::uint64_t>(dwarf_read_sleb(&reader)), dataAlignment);
        break;
      case 0x14: {  // val_offset
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        setRule(program, reg, RurereCrashRuleKind::valueOffset,
                scaled(dwarf_read_uleb(&reader), dataAlignment));
        break;
      }
      case 0x15: {  // val_offset_sf
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        setRule(program, reg, RurereCrashRuleKind::valueOffset,
                scaled(static_cast<std::uint64_t>(dwarf_read_sleb(&reader)), dataAlignment));
        break;
      }
      case 0x2d:  // aarch64: the return address's signing state flips; addresses are stripped
        break;
      case 0x2e:  // GNU_args_size
        dwarf_read_uleb(&reader);
        break;
      case 0x2f: {  // GNU_negative_offset_extended
        const std::uint64_t reg = dwarf_read_uleb(&reader);
        // The factor is stored with its sign turned: 2 with alignment -8 gives +16, where
        // offset_extended gives -16.
        setRule(program, reg, RurereCrashRuleKind::offset,
                scaled(0 - dwarf_read_uleb(&reader), dataAlignment));
        break;
      }
      default:
        return false;
    }
    if (!dwarf_reader_ok(&reader)) return false;
  }
  return false;
}

}  // namespace

bool cfa_rules_for(const RurereCrashFrameDescription* description, std::uintptr_t pc,
                   RurereCrashFrameRules* rules) {
  std::memset(rules, 0, sizeof *rules);  // sameValue everywhere, CFA unset
  static_assert(static_cast<int>(RurereCrashRuleKind::sameValue) == 0);
  // Marks the CFA as undefined, since 0 is a valid register number. A program that sets only an
  // offset leaves the mark in place, and the last line then refuses its rules.
  rules->cfaRegister = UINT32_MAX;
  Program program{};
  program.description = description;
  program.targetPc = pc;
  program.location = description->pcBegin;
  program.rules = rules;
  if (!run(&program, description->cieInstructions, description->cieInstructionsEnd,
           description->cieCopyBias)) {
    return false;
  }
  // A copy, because the FDE's run goes on changing rules while restore needs the CIE's row.
  RurereCrashFrameRules initial = *rules;
  program.initial = &initial;
  program.location = description->pcBegin;
  // Rows the CIE left remembered are dropped, so a restore_state in the FDE can only return to a
  // row the FDE saved.
  program.rememberedCount = 0;
  if (!run(&program, description->fdeInstructions, description->fdeInstructionsEnd,
           description->fdeCopyBias)) {
    return false;
  }
  return rules->cfaExpression != nullptr || rules->cfaRegister != UINT32_MAX;
}
