// Bounded printf-style formatting for code that may run inside a signal
// handler.
//
// Async-signal-safe: no allocation, no locks, no stdio, no locale. Supports
// the conversions d i u o x X c s p % and f F e E g G (numbers through
// std::to_chars, so the decimal point is always '.'), the flags - 0 + blank #,
// width and precision (also as *), and the length modifiers hh h l ll j z t L.
// Any thread may call.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes at most size - 1 characters and a terminating zero (when size > 0);
// returns the characters written, not counting the zero.
int rurerecrash_vformat(char* buffer, std::size_t size, const char* format, va_list args);
int rurerecrash_format(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
