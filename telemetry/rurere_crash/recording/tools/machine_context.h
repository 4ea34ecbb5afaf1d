// A thread's registers as the crash recorder keeps them, the thread list of
// the process, and the register accessors for x86-64 and aarch64.
//
// Callers reserve a RurereCrashMachineContext on their own stack. Registers
// come from a signal's ucontext_t: the crashed thread's own, or, for other
// threads, the one their suspension handler saved (thread_suspension.h).
// The calling thread outside a signal has no CPU state (can_have_cpu_state
// is false).
//
// Async-signal-safe: no allocation, no locks, no stdio (the thread list is
// read with getdents64 from /proc/self/task). Any thread may call; a record
// must not be shared between threads while it is filled.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/threads.h"

constexpr int RURERECRASH_MAX_THREADS = 100;

#if defined(__x86_64__)
constexpr int RURERECRASH_REGISTER_COUNT = 21;
#elif defined(__aarch64__)
constexpr int RURERECRASH_REGISTER_COUNT = 34;
#else
#error "The crash recorder reads registers on x86-64 and aarch64 only"
#endif
constexpr int RURERECRASH_EXCEPTION_REGISTER_COUNT = 3;

struct RurereCrashCPUState {
  // x86-64: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags cs fs gs.
  // aarch64: x0-x28 fp lr sp pc cpsr.
  std::uint64_t registers[RURERECRASH_REGISTER_COUNT];
  // x86-64: trapno err faultvaddr. aarch64: exception esr far.
  std::uint64_t exceptionRegisters[RURERECRASH_EXCEPTION_REGISTER_COUNT];
};

struct RurereCrashMachineContext {
  rurerecrash_thread_t thisThread;
  rurerecrash_thread_t allThreads[RURERECRASH_MAX_THREADS];
  int threadCount;
  bool isCrashedContext;
  bool isCurrentThread;
  bool isStackOverflow;
  bool isSignalContext;
  RurereCrashCPUState machineContext;
};

int rurerecrashmc_context_size();

// Fills the record for a thread (always true): the thread, the flags, the
// registers when the thread is parked by the thread suspension (none for
// the calling thread or a running one), and for a crashed context the
// overflow check and the thread list.
bool rurerecrashmc_fill_context_for_thread(rurerecrash_thread_t thread,
                                           RurereCrashMachineContext* context,
                                           bool isCrashedContext);
// The same, for a caller that knows its own thread ID already (a report
// writer asks for every thread in turn).
bool rurerecrashmc_fill_context_for_thread_seen_from(rurerecrash_thread_t thread,
                                                     rurerecrash_thread_t caller,
                                                     RurereCrashMachineContext* context,
                                                     bool isCrashedContext);
// Fills the record from the calling thread's signal context: registers,
// crashed and signal flags, the overflow check (a frame-pointer walk that
// gives up at 150 frames) and the thread list.
bool rurerecrashmc_fill_context_from_signal(const void* userContext,
                                            RurereCrashMachineContext* context);
// Fills the record of another thread from the ucontext_t its suspension
// handler saved.
bool rurerecrashmc_fill_context_from_thread_ucontext(rurerecrash_thread_t thread,
                                                     const void* userContext,
                                                     RurereCrashMachineContext* context,
                                                     bool isCrashedContext);

bool can_have_cpu_state(const RurereCrashMachineContext* context);
bool is_crashed_context(const RurereCrashMachineContext* context);
bool has_valid_exception_registers(const RurereCrashMachineContext* context);

int rurerecrashmc_thread_count(const RurereCrashMachineContext* context);
rurerecrash_thread_t rurerecrashmc_thread_at_index(const RurereCrashMachineContext* context,
                                                   int index);
// -1 when the thread is not in the list.
int rurerecrashmc_index_of_thread(const RurereCrashMachineContext* context,
                                  rurerecrash_thread_t thread);

// Lists the process's threads into the record (at most 100, logging when
// there are more). False when /proc/self/task cannot be read.
bool rurerecrashmc_fill_thread_list(RurereCrashMachineContext* context);

// Register access.
std::uintptr_t rurerecrashcpu_framePointer(const RurereCrashMachineContext* context);
std::uintptr_t rurerecrashcpu_stackPointer(const RurereCrashMachineContext* context);
std::uintptr_t rurerecrashcpu_instructionAddress(const RurereCrashMachineContext* context);
// 0 on x86-64, which has no link register.
std::uintptr_t rurerecrashcpu_linkRegister(const RurereCrashMachineContext* context);
std::uintptr_t rurerecrashcpu_faultAddress(const RurereCrashMachineContext* context);
int rurerecrashcpu_numRegisters();
// Null for numbers out of range.
const char* rurerecrashcpu_registerName(int regNumber);
// 0 (and a log line) for numbers out of range.
std::uint64_t rurerecrashcpu_registerValue(const RurereCrashMachineContext* context, int regNumber);
int rurerecrashcpu_numExceptionRegisters();
const char* rurerecrashcpu_exceptionRegisterName(int regNumber);
std::uint64_t rurerecrashcpu_exceptionRegisterValue(const RurereCrashMachineContext* context,
                                                    int regNumber);
// The stack grows downwards on both architectures: -1.
int rurerecrashcpu_stackGrowDirection();
// The architecture's name ("x86_64", "arm64").
const char* rurerecrashcpu_currentArch();
// Strips pointer-authentication bits (aarch64); other addresses pass as they are.
std::uintptr_t normalise_instruction_pointer(std::uintptr_t ip);
