// Safe memory access: copies and probes of memory that may be unmapped or
// protected, made through the kernel so that they never fault.
//
// Copies use process_vm_readv on the own process; where the kernel refuses
// it (a seccomp filter, an old kernel), they fall back to writing the range
// into a pipe, which fails with EFAULT instead of faulting. Probes copy into
// small stack buffers; there is no shared scratch memory, so any thread may
// probe at any time.
//
// Async-signal-safe: no allocation, no locks, no stdio; errno is preserved.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies n bytes; true only when all of them were readable.
bool mem_copy_safely(const void* src, void* dst, int byteCount);

// Whether a copy can be made now at all: false where the kernel refuses the
// direct read and no pipe can be made either (the descriptors exhausted).
// A copy that failed then says nothing of the memory it was to read.
bool mem_copy_possible();

// Copies two ranges in one go (one system call where the kernel allows it);
// true only when every byte of both was readable.
bool mem_copy_two_safely(const void* src1, void* dst1, int byteCount1, const void* src2, void* dst2,
                         int byteCount2);

// Copies as much of the range's beginning as is readable; returns the bytes
// copied (0 when the first byte is unreadable).
int mem_copy_max_possible(const void* src, void* dst, int byteCount);

// True when every byte of the range is readable.
bool mem_is_readable(const void* memory, int byteCount);

// How many bytes from the start of the range are readable.
int mem_max_readable_bytes(const void* memory, int tryByteCount);

// True when the memory holds a zero-terminated, well-formed UTF-8 text of at
// least minLength and (terminator included) at most maxLength bytes, without
// control characters other than tab, line feed and carriage return.
bool string_is_null_terminated_utf8(const void* memory, int minLength, int maxLength);

// Reads the hexadecimal number after the first "0x" that a hex digit
// follows; false when the text has none.
bool string_extract_hex_value(const char* string, int stringLength, std::uint64_t* result);

// Forces the pipe fallback (true) or the normal path (false), so that both
// can be exercised.
void mem_set_force_pipe_fallback(bool force);
