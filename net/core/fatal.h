// Stopping the process on a programming error that leaves no sound way on.
#pragma once

#include <string_view>

namespace pneumatic {

// Writes "Fatal error: <message>: file <file>, line <line>" to standard error
// and aborts.
[[noreturn]] void fatalError(std::string_view message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE()) noexcept;

// fatalError(message) when `condition` is false.
inline void precondition(bool condition, std::string_view message = {},
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!condition) fatalError(message, file, line);
}

}  // namespace pneumatic
