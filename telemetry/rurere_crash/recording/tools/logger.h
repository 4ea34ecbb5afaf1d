// The crash recorder's own logger.
//
// Each line reads "LEVEL: file (line): function: message\n" (the file's base
// name only) and goes to the log file descriptor when one is set (none by
// default) and always to standard output. Messages are formatted with the
// bounded formatter into 1024 bytes; longer ones are cut.
//
// Async-signal-safe: no allocation, no locks, no stdio; only write(2). Any
// thread may log; lines of different threads may interleave piecewise.
#pragma once

#include <cstdarg>

void crash_log_line(const char* level, const char* file, unsigned line, const char* function,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
void crash_log_line_v(const char* level, const char* file, unsigned line, const char* function,
                      const char* format, va_list args);

// Sets the descriptor that receives log lines besides standard output; -1
// (the default) sends them to standard output only. The descriptor stays
// owned by the caller.
void crash_log_set_fd(int fd);
int crash_log_fd();

// The system's English text for an error number, independent of the locale
// and safe in a signal handler ("Unknown error" for numbers it does not know).
const char* rurerecrash_strerror(int errorNumber);

// The recorder logs only at the error level.
#define RURERECRASH_LOG_ERROR(...) \
  crash_log_line("ERROR", __FILE__, __LINE__, __func__, __VA_ARGS__)
