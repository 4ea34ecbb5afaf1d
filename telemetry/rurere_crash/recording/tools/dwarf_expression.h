// The DWARF expressions that call-frame programs use (signal trampolines
// describe the interrupted registers with them): a stack machine over
// constants, registers and memory read through the unwinder's reader.
//
// Async-signal-safe: no allocation, no locks; a bounded stack and a bounded
// number of steps. The expression's own bytes are read where the rules point
// (the description's programs, see cfa_rules.h); memory it names only
// through the unwinder's reader.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/unwind_memory.h"

struct RurereCrashExpressionInput {
  const std::uint64_t* registers;  // by DWARF number
  int registerCount;
  std::uint64_t validRegisters;  // bit n: registers[n] is known
  RurereCrashUnwindMemory* memory;
};

// Evaluates the expression, with initialValue pushed first when
// pushInitial; the value on top of the stack at the end, or false.
bool dwarf_expression_evaluate(const std::uint8_t* expression, std::uint64_t length,
                               const RurereCrashExpressionInput* input, bool pushInitial,
                               std::uint64_t initialValue, std::uint64_t* result);
