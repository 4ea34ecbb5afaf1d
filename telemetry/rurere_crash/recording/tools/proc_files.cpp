/*
 * Reads short system files with bare system calls, repeating open and read when a signal
 * interrupts them. One reader copies the start of a file into the caller's buffer as text; the
 * other streams the file through a small state machine to pick out one number.
 */
#include "telemetry/rurere_crash/recording/tools/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

int openForReading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t readRetrying(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

int rurerecrash_readSmallFile(const char* path, char* buffer, std::size_t size) {
  if (size == 0) return -1;
  const int fd = openForReading(path);
  if (fd < 0) return -1;
  std::size_t length = 0;
  // One byte is kept back for the terminator: with size 8, at most 7 bytes are read. A short read
  // just leads to another.
  while (length + 1 < size) {
    const ssize_t got = readRetrying(fd, buffer + length, size - 1 - length);
    if (got < 0) {
      // close may change errno, so the error from read is kept and put back.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  while (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
  return static_cast<int>(length);
}

bool rurerecrash_scanKeyedNumber(const char* path, const char* key, std::int64_t* value) {
  const int fd = openForReading(path);
  if (fd < 0) return false;
  // The state outlives a chunk, so a key or number split between two reads is still recognised.
  enum class State { matching, skipping, blanks, digits } state = State::matching;
  std::size_t matched = 0;
  bool negative = false;
  bool haveDigit = false;
  std::uint64_t number = 0;
  bool done = false;
  char chunk[256];
  while (!done) {
    const ssize_t got = readRetrying(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      const char c = chunk[i];
      switch (state) {
        case State::matching:
          if (c == key[matched]) {
            if (key[++matched] == '\0') state = State::blanks;
          } else {
            // One differing byte rules out the whole line, unless it is the line feed, after which
            // a new line starts.
            state = c == '\n' ? State::matching : State::skipping;
            matched = 0;
          }
          break;
        case State::skipping:
          if (c == '\n') state = State::matching;
          break;
        case State::blanks:
          if (c == ' ' || c == '\t') break;
          if (c == '-' && !negative) {
            negative = true;
            break;
          }
          // The byte that ends the blanks is already the first digit candidate. In " -42\n" the
          // minus sets negative, 4 and 2 build 42, and the line feed ends the scan, giving -42.
          state = State::digits;
          [[fallthrough]];
        case State::digits:
          if (c >= '0' && c <= '9') {
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            haveDigit = true;
          } else {
            done = true;
          }
          break;
      }
    }
  }
  ::close(fd);
  if (!haveDigit) return false;
  *value = negative ? -static_cast<std::int64_t>(number) : static_cast<std::int64_t>(number);
  return true;
}
