/*
 * Walks a stack by replacing the cursor's registers and pc with the caller's, one frame per step.
 * One of the init functions must fill the cursor first; cfi_unwind_step then tries the call-frame
 * information and, only if that fails, the signal return, the bad call and the frame-pointer
 * chain. Each way writes registers and pc only once it can no longer fail, so the next one starts
 * from the same frame. validRegisters links them: a register whose bit is clear must not be used,
 * whatever its slot holds.
 */
#include "telemetry/rurere_crash/recording/tools/cfi_unwinder.h"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/dwarf_expression.h"

namespace {

// The shift is done in 64 bits because sp is bit 31 on aarch64, where a plain int would reach its
// sign bit.
constexpr std::uint64_t bit(int reg) {
  return std::uint64_t{1} << reg;
}

// The range test comes before the shift, since the number may come straight from a rule read out
// of an image.
bool known(const RurereCrashUnwindCursor* cursor, int reg) {
  return reg >= 0 && reg < RURERECRASH_DWARF_REGISTERS && (cursor->validRegisters & bit(reg)) != 0;
}

void setRegister(RurereCrashUnwindCursor* cursor, int reg, std::uint64_t value) {
  cursor->registers[reg] = value;
  cursor->validRegisters |= bit(reg);
}

// glibc's _dl_find_object returns 0 when a loaded object covers the address, and does so without
// the loader's lock.
bool insideSomeImage(std::uintptr_t pc) {
  dl_find_object object{};
  return ::_dl_find_object(reinterpret_cast<void*>(pc), &object) == 0;
}

// The value of a register in the caller, by its rule; false when the rule
// cannot be followed (the register then becomes unknown).
bool callerValue(RurereCrashUnwindCursor* cursor, const RurereCrashRegisterRule& rule, int reg,
                 std::uint64_t cfa, const RurereCrashExpressionInput* input, std::uint64_t* value) {
  switch (rule.kind) {
    case RurereCrashRuleKind::sameValue:
      if (!known(cursor, reg)) return false;
      *value = cursor->registers[reg];
      return true;
    case RurereCrashRuleKind::undefined:
      return false;
    case RurereCrashRuleKind::offset:
      // Offsets are usually negative, and the unsigned addition wraps to the right address: CFA
      // 0x7010 with offset -16 reads the word at 0x7000.
      return unwind_memory_read(&cursor->memory, cfa + static_cast<std::uint64_t>(rule.offset),
                                value);
    case RurereCrashRuleKind::valueOffset:
      *value = cfa + static_cast<std::uint64_t>(rule.offset);
      return true;
    case RurereCrashRuleKind::inRegister:
      if (!known(cursor, static_cast<int>(rule.offset))) return false;
      *value = cursor->registers[rule.offset];
      return true;
    // Two stages: the expression yields an address, and the register's value is the word stored
    // there. Either stage may fail.
    case RurereCrashRuleKind::expression: {
      std::uint64_t address = 0;
      return dwarf_expression_evaluate(rule.expression, rule.expressionLength, input, true, cfa,
                                       &address) &&
             unwind_memory_read(&cursor->memory, address, value);
    }
    case RurereCrashRuleKind::valueExpression:
      return dwarf_expression_evaluate(rule.expression, rule.expressionLength, input, true, cfa,
                                       value);
  }
  return false;
}

// The difference decides what cfi_unwind_step does next: ended stops the walk at once, failed lets
// the other ways try the same frame.
enum class StepResult { moved, ended, failed };

// Every rule is evaluated against the callee's registers, so the caller's set is built in a local
// array and copied over at the end. Writing in place would feed later rules a mixture of both
// frames.
StepResult stepByFrameInformation(RurereCrashUnwindCursor* cursor) {
  // A return address is the instruction after the call. If the call is the last instruction of its
  // function, say bytes 0x100 to 0x104, the return address 0x105 may belong to the next function,
  // while 0x104 still finds the right description.
  const std::uintptr_t lookup = cursor->pcIsReturnAddress ? cursor->pc - 1 : cursor->pc;
  // The description, the rules and their expressions may point into the
  // copy: it lives as long as this step.
  RurereCrashFrameCopy copy;
  RurereCrashFrameDescription description;
  RurereCrashFrameRules rules;
  if (!eh_frame_find_with_rules(lookup, &description, &copy, &rules, &cursor->images)) {
    return StepResult::failed;
  }

  const RurereCrashExpressionInput input{cursor->registers, RURERECRASH_DWARF_REGISTERS,
                                         cursor->validRegisters, &cursor->memory};
  std::uint64_t cfa = 0;
  // No initial value is pushed here, unlike for the register rules, because the CFA is itself the
  // result.
  if (rules.cfaExpression != nullptr) {
    if (!dwarf_expression_evaluate(rules.cfaExpression, rules.cfaExpressionLength, &input, false, 0,
                                   &cfa)) {
      return StepResult::failed;
    }
  } else {
    if (!known(cursor, static_cast<int>(rules.cfaRegister))) return StepResult::failed;
    cfa = cursor->registers[rules.cfaRegister] + static_cast<std::uint64_t>(rules.cfaOffset);
  }
  // An undefined return address is how call-frame information marks the outermost frame.
  if (rules.returnAddress.kind == RurereCrashRuleKind::undefined) return StepResult::ended;
  std::uint64_t returnAddress = 0;
  // The column matters when the rule is sameValue: an aarch64 leaf function that never stored its
  // link register has its return address still in x30.
  const int returnColumn = static_cast<int>(description.returnAddressRegister);
  if (!callerValue(cursor, rules.returnAddress, returnColumn, cfa, &input, &returnAddress)) {
    return StepResult::failed;
  }

  std::uint64_t caller[RURERECRASH_DWARF_REGISTERS];
  std::uint64_t callerValid = 0;
  for (int reg = 0; reg < RURERECRASH_DWARF_REGISTERS; ++reg) {
    std::uint64_t value = 0;
    // A register that cannot be recovered only loses its bit; the step goes on. The CFA and the
    // return address are the two values it cannot do without.
    if (callerValue(cursor, rules.registers[reg], reg, cfa, &input, &value)) {
      caller[reg] = value;
      callerValid |= bit(reg);
    }
  }
  // The caller's stack pointer is the CFA unless a rule says otherwise
  // (signal frames restore it from the saved context).
  if (rules.registers[RURERECRASH_DWARF_SP].kind == RurereCrashRuleKind::sameValue) {
    // At the first instruction of an x86-64 function with rsp 0x7000 the CFA is 0x7008, which is
    // what rsp holds again after the return.
    caller[RURERECRASH_DWARF_SP] = cfa;
    callerValid |= bit(RURERECRASH_DWARF_SP);
  }
  returnAddress = normalise_instruction_pointer(returnAddress);
  if (returnAddress == 0) return StepResult::ended;
  const std::uint64_t oldStack = cursor->registers[RURERECRASH_DWARF_SP];
  const bool stackKnown = known(cursor, RURERECRASH_DWARF_SP);
  // A caller's frame lies above its callee's; a walk that goes down or
  // stands still without a signal frame in between would loop.
  if (!description.isSignalFrame && stackKnown && caller[RURERECRASH_DWARF_SP] < oldStack) {
    return StepResult::failed;
  }
  // An equal stack pointer alone is allowed: an aarch64 leaf function may use no stack at all.
  // Only with an unchanged pc as well has the walk made no progress.
  if (!description.isSignalFrame && stackKnown && caller[RURERECRASH_DWARF_SP] == oldStack &&
      returnAddress == cursor->pc) {
    return StepResult::failed;
  }
  std::memcpy(cursor->registers, caller, sizeof caller);
  // The mask is replaced, not merged, so a register known in the callee does not count as known in
  // the caller without a rule that gave it.
  cursor->validRegisters = callerValid;
  cursor->pc = returnAddress;
  // Below a signal frame pc is the interrupted instruction itself, so the next lookup must not
  // subtract 1.
  cursor->pcIsReturnAddress = !description.isSignalFrame;
  return StepResult::moved;
}

#if defined(__x86_64__)
// The kernel's return from a handler: mov $15, %rax; syscall. The frame
// below it is the signal's ucontext, at the stack pointer.
bool isSignalReturn(RurereCrashUnwindCursor* cursor) {
  static constexpr std::uint8_t kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  if (!insideSomeImage(cursor->pc)) return false;
  RurereCrashUnwindMemory code;
  // Code lies outside the stack range the cursor may be limited to, so it is read through a record
  // of its own with an empty range, meaning no limit.
  unwind_memory_init(&code, 0, 0);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // The nine bytes are fetched as a word of eight and a single one; x86-64 is little-endian, so
  // copying the word out restores their order in memory.
  if (!unwind_memory_read(&code, cursor->pc, &first) ||
      !unwind_memory_read_sized(&code, cursor->pc + 8, 1, &second)) {
    return false;
  }
  std::uint8_t bytes[9];
  std::memcpy(bytes, &first, 8);
  bytes[8] = static_cast<std::uint8_t>(second);
  return std::memcmp(bytes, kCode, sizeof kCode) == 0;
}

// Replaces the whole register set with the one the kernel saved when the signal arrived, which
// makes the interrupted function the current frame.
bool stepOverSignalReturn(RurereCrashUnwindCursor* cursor) {
  if (!known(cursor, RURERECRASH_DWARF_SP) || !isSignalReturn(cursor)) return false;
  const std::uintptr_t gregs =
      cursor->registers[RURERECRASH_DWARF_SP] + offsetof(ucontext_t, uc_mcontext.gregs);
  // DWARF numbers and the kernel's gregs indexes follow different orders, so each pair is spelled
  // out.
  static constexpr struct {
    int dwarf;
    int greg;
  } kMap[] = {{0, REG_RAX},  {1, REG_RDX},  {2, REG_RCX},  {3, REG_RBX},
              {4, REG_RSI},  {5, REG_RDI},  {6, REG_RBP},  {7, REG_RSP},
              {8, REG_R8},   {9, REG_R9},   {10, REG_R10}, {11, REG_R11},
              {12, REG_R12}, {13, REG_R13}, {14, REG_R14}, {15, REG_R15}};
  std::uint64_t pc = 0;
  // pc is read before anything is changed; without it the step is refused and the cursor stays as
  // it was.
  if (!unwind_memory_read(&cursor->memory, gregs + REG_RIP * 8, &pc) || pc == 0) return false;
  std::uint64_t valid = 0;
  for (const auto& entry : kMap) {
    std::uint64_t value = 0;
    if (unwind_memory_read(&cursor->memory, gregs + static_cast<std::uintptr_t>(entry.greg) * 8,
                           &value)) {
      cursor->registers[entry.dwarf] = value;
      valid |= bit(entry.dwarf);
    }
  }
  cursor->validRegisters = valid;
  cursor->pc = pc;
  cursor->pcIsReturnAddress = false;
  return true;
}
#else
bool stepOverSignalReturn(RurereCrashUnwindCursor*) {
  return false;
}
#endif

// The first frame stopped at an address no image holds: it was reached by
// a call through a bad pointer, and the call's return address is where
// the architecture keeps it.
bool stepOutOfBadCall(RurereCrashUnwindCursor* cursor) {
  // Only the first frame qualifies, and only at an interrupted instruction. A cursor from
  // cfi_unwind_init_here also has steps 0, but its pc is a return address.
  if (cursor->steps != 0 || cursor->pcIsReturnAddress || insideSomeImage(cursor->pc)) return false;
#if defined(__x86_64__)
  if (!known(cursor, RURERECRASH_DWARF_SP)) return false;
  std::uint64_t returnAddress = 0;
  const std::uint64_t stackPointer = cursor->registers[RURERECRASH_DWARF_SP];
  if (!unwind_memory_read(&cursor->memory, stackPointer, &returnAddress)) return false;
  // The word is accepted as a return address only if it points into an image; otherwise the
  // frame-pointer chain gets its turn.
  if (!insideSomeImage(returnAddress)) return false;
  // Undoes the push made by the call: rsp 0x7000 becomes 0x7008.
  setRegister(cursor, RURERECRASH_DWARF_SP, stackPointer + 8);
#else
  constexpr int kLinkRegister = 30;
  if (!known(cursor, kLinkRegister)) return false;
  const std::uint64_t returnAddress =
      normalise_instruction_pointer(cursor->registers[kLinkRegister]);
  if (!insideSomeImage(returnAddress)) return false;
#endif
  // The other registers stay known, since no instruction of the callee has run to change them.
  cursor->pc = returnAddress;
  cursor->pcIsReturnAddress = true;
  return true;
}

// The frame-pointer chain: the frame record at the frame pointer holds the
// caller's frame pointer and the return address.
bool stepByFramePointer(RurereCrashUnwindCursor* cursor) {
  if (!known(cursor, RURERECRASH_DWARF_FP)) return false;
  const std::uint64_t framePointer = cursor->registers[RURERECRASH_DWARF_FP];
  // A frame record consists of 8-byte words, so a misaligned value means the register is serving
  // another purpose.
  if (framePointer == 0 || (framePointer & 7) != 0) return false;
  // A record below the stack pointer would lie in stack that is already released.
  if (known(cursor, RURERECRASH_DWARF_SP) &&
      framePointer < cursor->registers[RURERECRASH_DWARF_SP]) {
    return false;
  }
  std::uint64_t previous = 0;
  std::uint64_t returnAddress = 0;
  if (!unwind_memory_read(&cursor->memory, framePointer, &previous) ||
      !unwind_memory_read(&cursor->memory, framePointer + 8, &returnAddress)) {
    return false;
  }
  returnAddress = normalise_instruction_pointer(returnAddress);
  // A record whose caller's frame pointer is 0 is the chain's end mark.
  if (returnAddress == 0 || previous == 0) return false;
  // The chain tells nothing about the other registers, which the callee may have overwritten, so
  // all are forgotten before the two derivable ones are set.
  cursor->validRegisters = 0;
  // A chain that does not move up was made by code that uses the register
  // for something else: the walk ends after this frame.
  if (previous > framePointer) setRegister(cursor, RURERECRASH_DWARF_FP, previous);
  // The record's two words are popped on return: a frame pointer of 0x7000 gives a stack pointer
  // of 0x7010.
  setRegister(cursor, RURERECRASH_DWARF_SP, framePointer + 16);
  cursor->pc = returnAddress;
  cursor->pcIsReturnAddress = true;
  return true;
}

// Clears whatever an earlier walk left, so a cursor can be reused; the caller must set registers
// and pc afterwards.
void initCommon(RurereCrashUnwindCursor* cursor, std::uintptr_t allowedLow,
                std::uintptr_t allowedHigh) {
  std::memset(cursor->registers, 0, sizeof cursor->registers);
  cursor->validRegisters = 0;
  cursor->pc = 0;
  cursor->pcIsReturnAddress = false;
  cursor->steps = 0;
  cursor->images = {};
  unwind_memory_init(&cursor->memory, allowedLow, allowedHigh);
}

}  // namespace

void cfi_unwind_init_with_cpu_state(RurereCrashUnwindCursor* cursor,
                                    const RurereCrashCPUState* state, std::uintptr_t allowedLow,
                                    std::uintptr_t allowedHigh) {
  initCommon(cursor, allowedLow, allowedHigh);
#if defined(__x86_64__)
  // The record's order: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip.
  static constexpr int kRecordIndex[16] = {0, 3, 2, 1, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Reorders the record into DWARF numbers: register 1, rdx, comes from index 3.
  for (int reg = 0; reg < 16; ++reg) setRegister(cursor, reg, state->registers[kRecordIndex[reg]]);
  cursor->pc = state->registers[16];
#else
  // The record's order: x0-x28 fp lr sp pc.
  for (int reg = 0; reg < 32; ++reg) setRegister(cursor, reg, state->registers[reg]);
  cursor->pc = normalise_instruction_pointer(state->registers[32]);
#endif
}

// With only two registers known, a rule that bases the CFA on a third one fails, and the step
// falls back to the other ways.
void cfi_unwind_init_with_registers(RurereCrashUnwindCursor* cursor, std::uintptr_t pc,
                                    std::uintptr_t stackPointer, std::uintptr_t framePointer,
                                    std::uintptr_t allowedLow, std::uintptr_t allowedHigh) {
  initCommon(cursor, allowedLow, allowedHigh);
  setRegister(cursor, RURERECRASH_DWARF_SP, stackPointer);
  setRegister(cursor, RURERECRASH_DWARF_FP, framePointer);
  cursor->pc = pc;
}

// Must not be inlined: the step at the end leaves this function's own frame, and without such a
// frame it would leave the caller's instead.
__attribute__((noinline)) void cfi_unwind_init_here(RurereCrashUnwindCursor* cursor) {
  initCommon(cursor, 0, 0);
  // Sized for aarch64: pc, sp, fp, lr and the ten registers x19 to x28. The x86-64 branch fills
  // the first eight.
  std::uint64_t saved[14] = {};
#if defined(__x86_64__)
  // pc and registers are captured in one block because the rules found for that pc must describe
  // exactly this stack pointer. Besides rsp, the callee-saved registers are enough for a walk
  // upwards.
  asm volatile(
      "leaq 0(%%rip), %%rax\n\t"
      "movq %%rax, 0(%0)\n\t"
      "movq %%rsp, 8(%0)\n\t"
      "movq %%rbp, 16(%0)\n\t"
      "movq %%rbx, 24(%0)\n\t"
      "movq %%r12, 32(%0)\n\t"
      "movq %%r13, 40(%0)\n\t"
      "movq %%r14, 48(%0)\n\t"
      "movq %%r15, 56(%0)\n\t"
      :
      : "r"(saved)
      : "rax", "memory");
  setRegister(cursor, 7, saved[1]);
  setRegister(cursor, 6, saved[2]);
  setRegister(cursor, 3, saved[3]);
  for (int i = 0; i < 4; ++i) setRegister(cursor, 12 + i, saved[4 + i]);
#else
  asm volatile(
      "adr x9, .\n\t"
      "str x9, [%0, #0]\n\t"
      "mov x9, sp\n\t"
      "str x9, [%0, #8]\n\t"
      "stp x29, x30, [%0, #16]\n\t"
      "stp x19, x20, [%0, #32]\n\t"
      "stp x21, x22, [%0, #48]\n\t"
      "stp x23, x24, [%0, #64]\n\t"
      "stp x25, x26, [%0, #80]\n\t"
      "stp x27, x28, [%0, #96]\n\t"
      :
      : "r"(saved)
      : "x9", "memory");
  setRegister(cursor, 31, saved[1]);
  setRegister(cursor, 29, saved[2]);
  setRegister(cursor, 30, saved[3]);
  for (int i = 0; i < 10; ++i) setRegister(cursor, 19 + i, saved[4 + i]);
#endif
  cursor->pc = saved[0];
  // pc is an address taken inside this function, so the first lookup uses it unchanged.
  cursor->pcIsReturnAddress = false;
  // From this function's own frame to its caller's.
  if (!cfi_unwind_step(cursor)) {
    // A pc of 0 makes each later step return false, and the stack pointer then reads as 0.
    cursor->pc = 0;
    cursor->validRegisters = 0;
  }
  cursor->steps = 0;
}

// The order of the fallbacks matters. At a signal return the frame pointer may already be the
// interrupted function's, so following the chain first would skip that function.
bool cfi_unwind_step(RurereCrashUnwindCursor* cursor) {
  if (cursor->pc == 0) return false;
  bool moved = false;
  switch (stepByFrameInformation(cursor)) {
    case StepResult::moved:
      moved = true;
      break;
    // No fallback here: a leftover frame pointer must not carry the walk past the outermost frame.
    case StepResult::ended:
      return false;
    case StepResult::failed:
      moved =
          stepOverSignalReturn(cursor) || stepOutOfBadCall(cursor) || stepByFramePointer(cursor);
      break;
  }
  if (moved) ++cursor->steps;
  return moved;
}

// Returns 0 when the last step could not recover the stack pointer.
std::uintptr_t cfi_unwind_stack_pointer(const RurereCrashUnwindCursor* cursor) {
  return known(cursor, RURERECRASH_DWARF_SP) ? cursor->registers[RURERECRASH_DWARF_SP] : 0;
}
