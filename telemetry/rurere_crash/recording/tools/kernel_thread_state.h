// Where a thread that did not park for the suspension signal is waiting, as
// the kernel reports it for a thread blocked in the kernel
// (/proc/self/task/<tid>/syscall: its stack pointer and the instruction
// after the system call).
//
// Async-signal-safe: open/read/close into a stack buffer, no allocation, no
// locks. Any thread may call.
#pragma once

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/threads.h"

// False when the thread is running, gone, or the kernel does not say.
bool rurerecrash_blocked_thread_registers(rurerecrash_thread_t thread, std::uintptr_t* stackPointer,
                                          std::uintptr_t* instructionAddress);
