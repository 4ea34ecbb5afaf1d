/*
 * Reads the kernel's one-line report on a thread in a single pass into a stack buffer, then splits
 * it into numbers with a cursor that moves forward through the text. The caller counts the fields
 * and accepts only the two counts whose last two values are the registers. errno is put back on
 * each way out.
 */
#include "telemetry/rurere_crash/recording/tools/kernel_thread_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/rurere_crash/recording/tools/format.h"

namespace {

// The next whitespace-separated field as a number (decimal, or hex with
// 0x); false at the end of the text.
bool nextNumber(const char** cursor, const char* end, std::uint64_t* value, bool* isNumber) {
  const char* p = *cursor;
  while (p < end && (*p == ' ' || *p == '\n')) ++p;
  // The end of the text returns false, while a malformed word returns true with isNumber false, so
  // the caller can tell the two apart.
  if (p == end) return false;
  const char* start = p;
  while (p < end && *p != ' ' && *p != '\n') ++p;
  *cursor = p;
  std::uint64_t number = 0;
  *isNumber = false;
  const char* digits = start;
  int base = 10;
  bool negative = false;
  if (digits < p && *digits == '-') {
    negative = true;
    ++digits;
  }
  // "0x1f" gives 1 * 16 + 15 = 31; a bare "0x" stays decimal and fails at the x.
  if (p - digits > 2 && digits[0] == '0' && digits[1] == 'x') {
    base = 16;
    digits += 2;
  }
  if (digits == p) return true;
  for (; digits < p; ++digits) {
    int digit = -1;
    if (*digits >= '0' && *digits <= '9') digit = *digits - '0';
    if (base == 16 && *digits >= 'a' && *digits <= 'f') digit = *digits - 'a' + 10;
    if (digit < 0 || digit >= base) return true;
    number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  *value = negative ? 0 - number : number;
  *isNumber = true;
  return true;
}

}  // namespace

bool rurerecrash_blocked_thread_registers(rurerecrash_thread_t thread, std::uintptr_t* stackPointer,
                                          std::uintptr_t* instructionAddress) {
  const int savedErrno = errno;
  char path[64];
  rurerecrash_format(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return false;
  }
  char text[256];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  errno = savedErrno;
  if (got <= 0) return false;
  // "running", or the call's number and arguments followed by the stack
  // pointer and the instruction address; the last two numbers are wanted.
  const char* cursor = text;
  const char* end = text + got;
  std::uint64_t fields[9] = {};
  int count = 0;
  std::uint64_t value = 0;
  bool isNumber = false;
  while (nextNumber(&cursor, end, &value, &isNumber)) {
    if (!isNumber) return false;
    // Counting goes on past the array, so that a tenth field is rejected below instead of ignored.
    if (count < 9) fields[count] = value;
    ++count;
  }
  // Nine fields are the call number, six arguments and the two registers; three are -1 and the
  // registers, for a thread blocked outside a system call.
  if (count != 9 && count != 3) return false;
  *stackPointer = fields[count - 2];
  *instructionAddress = fields[count - 1];
  return *instructionAddress != 0;
}
