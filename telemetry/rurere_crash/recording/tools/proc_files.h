// Small readers of /proc and sysfs files for the crash recorder.
//
// Async-signal-safe: open/read/close on the caller's stack buffers only; no
// allocation, no locks, no stdio. Any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads up to size - 1 bytes of the file and zero-terminates them, dropping
// trailing line feeds; returns the text length or -1 (errno set) when the
// file cannot be read.
int rurerecrash_readSmallFile(const char* path, char* buffer, std::size_t size);

// Finds the first line that starts with `key` (for example "TracerPid:") and
// reads the signed decimal number after it, skipping blanks and tabs. Lines
// of any length are handled; the file is streamed through a small buffer.
bool rurerecrash_scanKeyedNumber(const char* path, const char* key, std::int64_t* value);
