/*
 * Writes each log line as three pieces (head, message, newline), each going first to the optional
 * descriptor and then to standard output. The descriptor is one atomic shared by all threads and
 * loaded anew for every piece, so a change in the middle of a line splits that line between
 * targets. errno is the same after logging as before.
 */
#include "telemetry/rurere_crash/recording/tools/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/format.h"

namespace {

std::atomic<int> logFD{-1};

void writeFully(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the bytes: after 3 of 10, the loop goes on with the remaining 7.
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void writePiece(const char* bytes, std::size_t length) {
  const int fd = logFD.load(std::memory_order_relaxed);
  if (fd >= 0) writeFully(fd, bytes, length);
  writeFully(STDOUT_FILENO, bytes, length);
}

const char* baseName(const char* path) {
  if (path == nullptr) return "(null)";
  const char* last = std::strrchr(path, '/');
  return last == nullptr ? path : last + 1;
}

}  // namespace

void crash_log_line_v(const char* level, const char* file, unsigned line, const char* function,
                      const char* format, va_list args) {
  const int savedErrno = errno;
  // Head and message have separate buffers, so a long function name takes no room from the
  // message.
  char head[512];
  const int headLength = rurerecrash_format(head, sizeof head, "%s: %s (%u): %s: ", level,
                                            baseName(file), line, function);
  writePiece(head, static_cast<std::size_t>(headLength));
  char message[1024];
  const int messageLength = rurerecrash_vformat(message, sizeof message, format, args);
  writePiece(message, static_cast<std::size_t>(messageLength));
  // Written apart from the message, so a cut message still ends its line.
  writePiece("\n", 1);
  errno = savedErrno;
}

void crash_log_line(const char* level, const char* file, unsigned line, const char* function,
                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  crash_log_line_v(level, file, line, function, format, args);
  va_end(args);
}

void crash_log_set_fd(int fd) {
  logFD.store(fd, std::memory_order_relaxed);
}

int crash_log_fd() {
  return logFD.load(std::memory_order_relaxed);
}

const char* rurerecrash_strerror(int errorNumber) {
  const char* text = ::strerrordesc_np(errorNumber);
  return text == nullptr ? "Unknown error" : text;
}
