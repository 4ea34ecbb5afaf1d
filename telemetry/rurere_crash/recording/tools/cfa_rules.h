// The rules of one frame: running a CIE's and an FDE's call-frame program
// up to an instruction gives where the caller's registers and the canonical
// frame address (CFA) are. The registers are numbered as the architecture's
// DWARF numbering has them.
//
// Async-signal-safe: no allocation, no locks; reads only the programs where
// the description has them (in an image that cannot go away, or in the
// copy it was filled with). The rules' expressions point there too.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/eh_frame_lookup.h"

#if defined(__x86_64__)
// rax rdx rcx rbx rsi rdi rbp rsp r8-r15, and the return address column.
constexpr int RURERECRASH_DWARF_REGISTERS = 17;
constexpr int RURERECRASH_DWARF_SP = 7;
constexpr int RURERECRASH_DWARF_FP = 6;
#elif defined(__aarch64__)
// x0-x30 and sp.
constexpr int RURERECRASH_DWARF_REGISTERS = 32;
constexpr int RURERECRASH_DWARF_SP = 31;
constexpr int RURERECRASH_DWARF_FP = 29;
#endif

enum class RurereCrashRuleKind : std::uint8_t {
  // Keeps its value (callee-saved and untouched, or not described).
  sameValue,
  undefined,
  // Saved at CFA + offset.
  offset,
  // Is CFA + offset.
  valueOffset,
  // Is held in another register.
  inRegister,
  // Saved at the address the expression computes (CFA pushed first).
  expression,
  // Is the value the expression computes (CFA pushed first).
  valueExpression,
};

struct RurereCrashRegisterRule {
  RurereCrashRuleKind kind;
  std::int64_t offset;  // the offset, or the register for inRegister
  const std::uint8_t* expression;
  std::uint64_t expressionLength;
};

struct RurereCrashFrameRules {
  // The CFA is register + offset, or (cfaExpression != null) the value of
  // an expression.
  std::uint32_t cfaRegister;
  std::int64_t cfaOffset;
  const std::uint8_t* cfaExpression;
  std::uint64_t cfaExpressionLength;
  RurereCrashRegisterRule registers[RURERECRASH_DWARF_REGISTERS];
  // The rule of the return-address column (a register of its own on
  // x86-64, the link register's on aarch64).
  RurereCrashRegisterRule returnAddress;
};

// Runs the programs of `description` for the instruction pc (which lies
// in the described range); false when a program is damaged or uses what
// is not known here.
bool cfa_rules_for(const RurereCrashFrameDescription* description, std::uintptr_t pc,
                   RurereCrashFrameRules* rules);
