/*
 * Turns a signal's ucontext_t, or the registers saved for a suspended thread, into one flat record
 * whose registers are addressed by index. The two architecture blocks supply name tables, index
 * constants and copyRegisters, so most of the code below them is common to both. Each fill clears
 * the caller's record, sets the flags and puts the registers in. For a crashed context it then
 * walks the stack from those registers and lists the threads. The accessors only read the record,
 * so a fill must come first.
 */
#include "telemetry/rurere_crash/recording/tools/machine_context.h"

#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

#if defined(__x86_64__)
// The position in this table is the register number used throughout: copyRegisters must write its
// slots in the same order, and the index constants below must point at the matching names.
constexpr const char* kRegisterNames[RURERECRASH_REGISTER_COUNT] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",    "rsp", "r8", "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs",  "fs", "gs"};
constexpr const char* kExceptionRegisterNames[RURERECRASH_EXCEPTION_REGISTER_COUNT] = {
    "trapno", "err", "faultvaddr"};
constexpr int kFramePointer = 6;
constexpr int kStackPointer = 7;
constexpr int kInstructionPointer = 16;
// Negative means the architecture has no such register; rurerecrashcpu_linkRegister tests for it
// before indexing.
constexpr int kLinkRegister = -1;
constexpr int kFaultAddress = 2;

// The kernel's numbering of gregs differs from the record's, so order maps each slot to its REG_
// constant. Slot 16, for example, takes REG_RIP, which is what kInstructionPointer expects.
void copyRegisters(const ucontext_t* user, RurereCrashCPUState* state) {
  const greg_t* g = user->uc_mcontext.gregs;
  const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                       REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                       REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
  // Covers slots 0 to 17, one per entry of order; the three segment registers after rflags are
  // unpacked separately.
  for (int i = 0; i < 18; ++i) state->registers[i] = static_cast<std::uint64_t>(g[order[i]]);
  // cs, gs and fs share one word: cs in bits 0-15, gs 16-31, fs 32-47.
  const auto segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  // The name table runs cs, fs, gs while the word holds cs, gs, fs, so the last two shifts are
  // crossed. A word of 0x000500070033 gives cs 0x33, fs 0x5 and gs 0x7.
  state->registers[18] = segments & 0xFFFF;
  state->registers[19] = (segments >> 32) & 0xFFFF;
  state->registers[20] = (segments >> 16) & 0xFFFF;
  state->exceptionRegisters[0] = static_cast<std::uint64_t>(g[REG_TRAPNO]);
  state->exceptionRegisters[1] = static_cast<std::uint64_t>(g[REG_ERR]);
  state->exceptionRegisters[2] = static_cast<std::uint64_t>(g[REG_CR2]);
}
#elif defined(__aarch64__)
constexpr const char* kRegisterNames[RURERECRASH_REGISTER_COUNT] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11",
    "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
    "x24", "x25", "x26", "x27", "x28", "fp",  "lr",  "sp",  "pc",  "cpsr"};
constexpr const char* kExceptionRegisterNames[RURERECRASH_EXCEPTION_REGISTER_COUNT] = {
    "exception", "esr", "far"};
constexpr int kFramePointer = 29;
constexpr int kStackPointer = 31;
constexpr int kInstructionPointer = 32;
constexpr int kLinkRegister = 30;
constexpr int kFaultAddress = 2;

void copyRegisters(const ucontext_t* user, RurereCrashCPUState* state) {
  const mcontext_t& m = user->uc_mcontext;
  // The 31 general registers include x29 and x30, which land in the slots named fp and lr.
  for (int i = 0; i < 31; ++i) state->registers[i] = m.regs[i];
  state->registers[31] = m.sp;
  state->registers[32] = m.pc;
  state->registers[33] = m.pstate;
  state->exceptionRegisters[0] = 0;
  // Stays 0 unless the search below finds the syndrome record.
  state->exceptionRegisters[1] = 0;
  state->exceptionRegisters[2] = m.fault_address;
  // The exception syndrome travels in an optional record of the reserved area.
  const auto* cursor = reinterpret_cast<const unsigned char*>(m.__reserved);
  const unsigned char* const end = cursor + sizeof m.__reserved;
  // Each record starts with an 8-byte header, a 4-byte magic and a 4-byte size, so fewer than 8
  // remaining bytes cannot hold another one.
  while (cursor + 8 <= end) {
    std::uint32_t magic;
    std::uint32_t size;
    std::memcpy(&magic, cursor, 4);
    std::memcpy(&size, cursor + 4, 4);
    // A zero magic ends the list. A size below 8 would not even cover the header, and a size of 0
    // would keep the loop on the same record forever. The last test keeps reads inside the
    // reserved area.
    if (magic == 0 || size < 8 || cursor + size > end) break;
    // The 8-byte syndrome follows the 8-byte header, hence at least 16 bytes.
    if (magic == 0x45535201 && size >= 16) {
      std::memcpy(&state->exceptionRegisters[1], cursor + 8, 8);
      break;
    }
    cursor += size;
  }
}
#endif

// One 150-frame walk: a stack that deep at a crash is taken for an overflow.
constexpr int kOverflowDepth = 150;

// Needs the registers already in the context, because the cursor starts from them. The loop body
// is empty since only the way the walk ended matters: hasGivenUp is read once advancing stops.
bool looksLikeOverflow(const RurereCrashMachineContext* context) {
  RurereCrashStackCursor cursor;
  stack_cursor_init_with_machine_context(&cursor, kOverflowDepth, context);
  while (cursor.advanceCursor(&cursor)) {
  }
  return cursor.state.hasGivenUp;
}

}  // namespace

// Shared with the suspension handler, which saves parked threads' registers.
void rurerecrashmc_copy_registers(const void* userContext, RurereCrashCPUState* state) {
  copyRegisters(static_cast<const ucontext_t*>(userContext), state);
}

int rurerecrashmc_context_size() {
  return static_cast<int>(sizeof(RurereCrashMachineContext));
}

bool rurerecrashmc_fill_thread_list(RurereCrashMachineContext* context) {
  int total = 0;
  const int count = rurerecrash_list_threads(context->allThreads, RURERECRASH_MAX_THREADS, &total);
  if (count < 0) {
    // With a count of 0, index lookups on the record return 0 and thread searches return -1, so
    // stale entries are not handed out.
    context->threadCount = 0;
    RURERECRASH_LOG_ERROR("task_threads: %s", rurerecrash_strerror(errno));
    return false;
  }
  // Too many threads is logged but is not a failure: the entries that were stored remain usable,
  // and a thread left out is reported as -1 by rurerecrashmc_index_of_thread.
  if (total > RURERECRASH_MAX_THREADS) {
    RURERECRASH_LOG_ERROR("Thread count %d is higher than maximum of %d", total,
                          RURERECRASH_MAX_THREADS);
  }
  context->threadCount = count;
  return true;
}

bool rurerecrashmc_fill_context_for_thread(rurerecrash_thread_t thread,
                                           RurereCrashMachineContext* context,
                                           bool isCrashedContext) {
  return rurerecrashmc_fill_context_for_thread_seen_from(thread, current_mach_thread(), context,
                                                         isCrashedContext);
}

bool rurerecrashmc_fill_context_for_thread_seen_from(rurerecrash_thread_t thread,
                                                     rurerecrash_thread_t caller,
                                                     RurereCrashMachineContext* context,
                                                     bool isCrashedContext) {
  // Clearing first gives every field skipped below a defined value, such as no stack overflow and
  // an empty thread list.
  std::memset(context, 0, sizeof *context);
  context->thisThread = thread;
  context->isCrashedContext = isCrashedContext;
  context->isSignalContext = false;
  // Must be set before the lookup below, which it short-circuits: the calling thread is running,
  // so no saved state is sought for it.
  context->isCurrentThread = thread == caller;
  // A suspended thread's registers are the ones its suspension handler saved.
  const bool haveState = !context->isCurrentThread &&
                         rurerecrashmc_suspended_thread_state(thread, &context->machineContext);
  if (isCrashedContext) {
    // Without saved registers there is nothing to walk from, and the flag keeps its cleared value.
    if (haveState) context->isStackOverflow = looksLikeOverflow(context);
    // The result is ignored on purpose of the contract: a failed listing leaves threadCount at 0
    // and the fill still returns true.
    rurerecrashmc_fill_thread_list(context);
  }
  return true;
}

bool rurerecrashmc_fill_context_from_thread_ucontext(rurerecrash_thread_t thread,
                                                     const void* userContext,
                                                     RurereCrashMachineContext* context,
                                                     bool isCrashedContext) {
  std::memset(context, 0, sizeof *context);
  context->thisThread = thread;
  context->isCrashedContext = isCrashedContext;
  context->isCurrentThread = thread == current_mach_thread();
  // A saved context counts as a signal context: it holds real registers.
  context->isSignalContext = true;
  // Has to precede the overflow check, which walks from these registers.
  copyRegisters(static_cast<const ucontext_t*>(userContext), &context->machineContext);
  if (isCrashedContext) {
    context->isStackOverflow = looksLikeOverflow(context);
    rurerecrashmc_fill_thread_list(context);
  }
  return true;
}

bool rurerecrashmc_fill_context_from_signal(const void* userContext,
                                            RurereCrashMachineContext* context) {
  return rurerecrashmc_fill_context_from_thread_ucontext(current_mach_thread(), userContext,
                                                         context, true);
}

// For the calling thread the answer depends on whether a ucontext_t was supplied. For another
// thread it is true even if no saved state was found, so it does not prove that registers were
// captured.
bool can_have_cpu_state(const RurereCrashMachineContext* context) {
  return !context->isCurrentThread || context->isSignalContext;
}

bool is_crashed_context(const RurereCrashMachineContext* context) {
  return context->isCrashedContext;
}

// Exception registers describe the fault itself, so they count only for the crashed context, and
// only if that context can hold registers at all.
bool has_valid_exception_registers(const RurereCrashMachineContext* context) {
  return can_have_cpu_state(context) && is_crashed_context(context);
}

int rurerecrashmc_thread_count(const RurereCrashMachineContext* context) {
  return context->threadCount;
}

rurerecrash_thread_t rurerecrashmc_thread_at_index(const RurereCrashMachineContext* context,
                                                   int index) {
  // Checked against threadCount, not the array's capacity, because slots past the count hold no
  // listed thread.
  if (index < 0 || index >= context->threadCount) return 0;
  return context->allThreads[index];
}

int rurerecrashmc_index_of_thread(const RurereCrashMachineContext* context,
                                  rurerecrash_thread_t thread) {
  for (int i = 0; i < context->threadCount; ++i) {
    if (context->allThreads[i] == thread) return i;
  }
  return -1;
}

std::uintptr_t rurerecrashcpu_framePointer(const RurereCrashMachineContext* context) {
  return context->machineContext.registers[kFramePointer];
}

std::uintptr_t rurerecrashcpu_stackPointer(const RurereCrashMachineContext* context) {
  return context->machineContext.registers[kStackPointer];
}

std::uintptr_t rurerecrashcpu_instructionAddress(const RurereCrashMachineContext* context) {
  return context->machineContext.registers[kInstructionPointer];
}

std::uintptr_t rurerecrashcpu_linkRegister(const RurereCrashMachineContext* context) {
  // The inner condition repeats the test so that the array index is never negative, even in the
  // branch x86-64 does not take.
  return kLinkRegister < 0
             ? 0
             : context->machineContext.registers[kLinkRegister < 0 ? 0 : kLinkRegister];
}

std::uintptr_t rurerecrashcpu_faultAddress(const RurereCrashMachineContext* context) {
  return context->machineContext.exceptionRegisters[kFaultAddress];
}

int rurerecrashcpu_numRegisters() {
  return RURERECRASH_REGISTER_COUNT;
}

const char* rurerecrashcpu_registerName(int regNumber) {
  // Out of range is silent here, unlike in rurerecrashcpu_exceptionRegisterName, so a caller can
  // step through names until it gets null.
  if (regNumber < 0 || regNumber >= RURERECRASH_REGISTER_COUNT) return nullptr;
  return kRegisterNames[regNumber];
}

std::uint64_t rurerecrashcpu_registerValue(const RurereCrashMachineContext* context,
                                           int regNumber) {
  // The 0 returned here looks the same as a register that holds 0; a caller that must tell them
  // apart checks the number against rurerecrashcpu_numRegisters first.
  if (regNumber < 0 || regNumber >= RURERECRASH_REGISTER_COUNT) {
    RURERECRASH_LOG_ERROR("Invalid register number: %d", regNumber);
    return 0;
  }
  return context->machineContext.registers[regNumber];
}

int rurerecrashcpu_numExceptionRegisters() {
  return RURERECRASH_EXCEPTION_REGISTER_COUNT;
}

const char* rurerecrashcpu_exceptionRegisterName(int regNumber) {
  if (regNumber < 0 || regNumber >= RURERECRASH_EXCEPTION_REGISTER_COUNT) {
    RURERECRASH_LOG_ERROR("Invalid register number: %d", regNumber);
    return nullptr;
  }
  return kExceptionRegisterNames[regNumber];
}

std::uint64_t rurerecrashcpu_exceptionRegisterValue(const RurereCrashMachineContext* context,
                                                    int regNumber) {
  if (regNumber < 0 || regNumber >= RURERECRASH_EXCEPTION_REGISTER_COUNT) {
    RURERECRASH_LOG_ERROR("Invalid register number: %d", regNumber);
    return 0;
  }
  return context->machineContext.exceptionRegisters[regNumber];
}

int rurerecrashcpu_stackGrowDirection() {
  return -1;
}

const char* rurerecrashcpu_currentArch() {
#if defined(__x86_64__)
  return "x86_64";
#else
  // Stands for aarch64 alone, as the header stops the build on other architectures.
  return "arm64";
#endif
}

// On aarch64, 0x00AB7F1234567890 becomes 0x00007F1234567890. An address with clear upper bits is
// unchanged, so applying this twice does no harm.
std::uintptr_t normalise_instruction_pointer(std::uintptr_t ip) {
#if defined(__aarch64__)
  // User addresses have 48 significant bits; the bits above hold the
  // pointer-authentication code.
  return ip & 0x0000FFFFFFFFFFFFULL;
#else
  return ip;
#endif
}
