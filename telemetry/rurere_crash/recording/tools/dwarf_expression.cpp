/*
 * Evaluates a DWARF expression on a small stack machine and returns the value left on top. The
 * evaluator decodes one opcode per step, handles constants, registers, memory reads, stack
 * shuffles and branches itself, and hands the remaining opcodes to binary. Values are unsigned
 * 64-bit words that wrap, viewed as signed where an operator needs it. A stack overflow or
 * underflow, an unknown register, a failed read or an unknown opcode makes the whole evaluation
 * return false.
 */
#include "telemetry/rurere_crash/recording/tools/dwarf_expression.h"

#include "telemetry/rurere_crash/recording/tools/dwarf_reader.h"

namespace {

constexpr int kStackDepth = 32;
// Branches may go backwards, so a damaged expression could loop forever; the limit counts executed
// opcodes, not bytes.
constexpr int kMaxSteps = 1000;

struct Machine {
  std::uint64_t stack[kStackDepth];
  int depth = 0;

  bool push(std::uint64_t value) {
    if (depth >= kStackDepth) return false;
    stack[depth++] = value;
    return true;
  }
  bool pop(std::uint64_t* value) {
    if (depth == 0) return false;
    *value = stack[--depth];
    return true;
  }
};

bool registerValue(const RurereCrashExpressionInput* input, std::uint64_t reg,
                   std::uint64_t* value) {
  // The test against 64 keeps the shift below in range whatever the register count is.
  if (reg >= static_cast<std::uint64_t>(input->registerCount) || reg >= 64) return false;
  if ((input->validRegisters & (std::uint64_t{1} << reg)) == 0) return false;
  *value = input->registers[reg];
  return true;
}

// The right operand is on top: after pushing 10 and then 3, opcode 0x1c gives 7. Opcodes the
// evaluator does not handle also end up here and are refused by the default case.
bool binary(Machine* machine, std::uint8_t opcode) {
  std::uint64_t b = 0;
  std::uint64_t a = 0;
  if (!machine->pop(&b) || !machine->pop(&a)) return false;
  const auto sa = static_cast<std::int64_t>(a);
  const auto sb = static_cast<std::int64_t>(b);
  std::uint64_t r = 0;
  switch (opcode) {
    case 0x1a:
      r = a & b;
      break;
    case 0x1b:
      // Both cases would raise a hardware trap on x86-64, and this may be running inside a signal
      // handler.
      if (sb == 0 || (sa == INT64_MIN && sb == -1)) return false;
      r = static_cast<std::uint64_t>(sa / sb);
      break;
    case 0x1c:
      r = a - b;
      break;
    case 0x1d:
      // Unlike the division above, the remainder is taken on unsigned values.
      if (b == 0) return false;
      r = a % b;
      break;
    case 0x1e:
      r = a * b;
      break;
    case 0x21:
      r = a | b;
      break;
    case 0x22:
      r = a + b;
      break;
    case 0x24:
      // C++ leaves a shift by 64 or more undefined, so the result is given explicitly.
      r = b >= 64 ? 0 : a << b;
      break;
    case 0x25:
      r = b >= 64 ? 0 : a >> b;
      break;
    case 0x26:
      // The arithmetic shift fills with the sign: -8 shifted by 1 is -4, and by 64 or more it is
      // -1.
      r = static_cast<std::uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b);
      break;
    case 0x27:
      r = a ^ b;
      break;
    case 0x29:
      // The comparisons from here on are signed and push 1 or 0.
      r = sa == sb;
      break;
    case 0x2a:
      r = sa >= sb;
      break;
    case 0x2b:
      r = sa > sb;
      break;
    case 0x2c:
      r = sa <= sb;
      break;
    case 0x2d:
      r = sa < sb;
      break;
    case 0x2e:
      r = sa != sb;
      break;
    default:
      return false;
  }
  return machine->push(r);
}

}  // namespace

bool dwarf_expression_evaluate(const std::uint8_t* expression, std::uint64_t length,
                               const RurereCrashExpressionInput* input, bool pushInitial,
                               std::uint64_t initialValue, std::uint64_t* result) {
  Machine machine;
  if (pushInitial) machine.push(initialValue);
  RurereCrashDwarfReader reader = dwarf_reader(expression, expression + length);
  for (int step = 0; step < kMaxSteps; ++step) {
    // Reaching the end exactly is the normal finish; a branch may also jump there.
    if (reader.cursor >= reader.end) break;
    const std::uint8_t opcode = dwarf_read_u8(&reader);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    bool ok = true;
    if (opcode >= 0x30 && opcode <= 0x4f) {  // lit0..lit31
      ok = machine.push(opcode - 0x30U);
    } else if (opcode >= 0x70 && opcode <= 0x8f) {  // breg0..breg31
      const std::int64_t offset = dwarf_read_sleb(&reader);
      // A negative offset wraps correctly: opcode 0x77 with -8 and register 7 at 0x7000 pushes
      // 0x6ff8.
      ok = registerValue(input, opcode - 0x70U, &a) &&
           machine.push(a + static_cast<std::uint64_t>(offset));
    } else {
      switch (opcode) {
        case 0x03:
          ok = machine.push(dwarf_read_u64(&reader));
          break;    // addr
        case 0x06:  // deref
          ok = machine.pop(&a) && unwind_memory_read(input->memory, a, &b) && machine.push(b);
          break;
        case 0x08:
          ok = machine.push(dwarf_read_u8(&reader));
          break;
        case 0x09:
          // The narrow signed type extends the sign: the byte 0xff pushes -1, where opcode 0x08
          // would push 255.
          ok = machine.push(
              static_cast<std::uint64_t>(static_cast<std::int8_t>(dwarf_read_u8(&reader))));
          break;
        case 0x0a:
          ok = machine.push(dwarf_read_u16(&reader));
          break;
        case 0x0b:
          ok = machine.push(
              static_cast<std::uint64_t>(static_cast<std::int16_t>(dwarf_read_u16(&reader))));
          break;
        case 0x0c:
          ok = machine.push(dwarf_read_u32(&reader));
          break;
        case 0x0d:
          ok = machine.push(
              static_cast<std::uint64_t>(static_cast<std::int32_t>(dwarf_read_u32(&reader))));
          break;
        case 0x0e:
        case 0x0f:
          ok = machine.push(dwarf_read_u64(&reader));
          break;
        case 0x10:
          ok = machine.push(dwarf_read_uleb(&reader));
          break;
        case 0x11:
          ok = machine.push(static_cast<std::uint64_t>(dwarf_read_sleb(&reader)));
          break;
        case 0x12:
          ok = machine.pop(&a) && machine.push(a) && machine.push(a);
          break;  // dup
        case 0x13:
          ok = machine.pop(&a);
          break;    // drop
        case 0x14:  // over
          ok = machine.depth >= 2 && machine.push(machine.stack[machine.depth - 2]);
          break;
        case 0x15: {  // pick
          const std::uint8_t index = dwarf_read_u8(&reader);
          // Index 0 is the top of the stack. The bound is the current depth, so no stale slot is
          // read.
          ok = index < machine.depth && machine.push(machine.stack[machine.depth - 1 - index]);
          break;
        }
        case 0x16:  // swap
          ok = machine.pop(&a) && machine.pop(&b) && machine.push(a) && machine.push(b);
          break;
        case 0x17:  // rot
          // The top value moves below the next two: 1 2 3 with 3 on top becomes 3 1 2.
          ok = machine.pop(&a) && machine.pop(&b) && machine.pop(&c) && machine.push(a) &&
               machine.push(c) && machine.push(b);
          break;
        case 0x19:  // abs
          // Negating as unsigned avoids signed overflow; the smallest negative number stays as it
          // is.
          ok = machine.pop(&a) && machine.push(static_cast<std::int64_t>(a) < 0 ? 0 - a : a);
          break;
        case 0x1f:
          ok = machine.pop(&a) && machine.push(0 - a);
          break;  // neg
        case 0x20:
          ok = machine.pop(&a) && machine.push(~a);
          break;    // not
        case 0x23:  // plus_uconst
          ok = machine.pop(&a) && machine.push(a + dwarf_read_uleb(&reader));
          break;
        case 0x28: {  // bra
          // The offset counts from the end of the operand, so -3 leads back to this opcode. The
          // condition is popped whether or not the branch is taken.
          const auto offset = static_cast<std::int16_t>(dwarf_read_u16(&reader));
          ok = machine.pop(&a);
          if (ok && a != 0) {
            const std::uint8_t* target = reader.cursor + offset;
            ok = target >= expression && target <= reader.end;
            reader.cursor = target;
          }
          break;
        }
        case 0x2f: {  // skip
          const auto offset = static_cast<std::int16_t>(dwarf_read_u16(&reader));
          const std::uint8_t* target = reader.cursor + offset;
          // The target may equal the end, which finishes the expression, but must not lie outside
          // its bytes.
          ok = target >= expression && target <= reader.end;
          reader.cursor = target;
          break;
        }
        case 0x92: {  // bregx
          const std::uint64_t reg = dwarf_read_uleb(&reader);
          const std::int64_t offset = dwarf_read_sleb(&reader);
          ok =
              registerValue(input, reg, &a) && machine.push(a + static_cast<std::uint64_t>(offset));
          break;
        }
        case 0x94: {  // deref_size
          const std::uint8_t size = dwarf_read_u8(&reader);
          // The operand gives the number of bytes to read, for values narrower than a word.
          ok = machine.pop(&a) && unwind_memory_read_sized(input->memory, a, size, &b) &&
               machine.push(b);
          break;
        }
        case 0x96:
          break;  // nop
        default:
          ok = binary(&machine, opcode);
          break;
      }
    }
    // The reader is checked once per step, after the opcode has run. A value pushed from a
    // truncated operand is dropped with the whole evaluation.
    if (!ok || !dwarf_reader_ok(&reader)) return false;
  }
  if (reader.cursor < reader.end) return false;  // ran out of steps
  // An empty expression returns the initial value if one was pushed, and fails otherwise. Values
  // below the top are ignored.
  return machine.pop(result);
}
