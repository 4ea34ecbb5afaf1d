#include "telemetry/rurere_crash/recording/tools/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/proc_files.h"

rurerecrash_thread_t current_mach_thread() {
  return static_cast<rurerecrash_thread_t>(::syscall(SYS_gettid));
}

namespace {

std::atomic<int> preparedTaskFD{-1};
std::atomic<bool> preparedInUse{false};
// The process whose task folder the prepared descriptor names: opened as
// "/proc/self/task", it keeps naming that process's folder in a child of
// fork(), which has threads of its own.
std::atomic<pid_t> preparedFor{0};

// The prepared descriptor when it is this process's own; -1 otherwise.
int ownPreparedTaskFD() {
  const int fd = preparedTaskFD.load();
  if (fd < 0 || preparedFor.load() != ::getpid()) return -1;
  return fd;
}

int openOwnTaskFolder() {
  int fd;
  do {
    fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The child of a fork gets a descriptor of its own folder at once, as the
// install gave its parent, so that its crash can still list its threads
// with no descriptor left. open is async-signal-safe, as a fork handler
// must be. A listing the forking thread had under way (it forked from a
// signal handler) keeps the old descriptor, which is then left open.
void prepareAgainInChild() {
  const int inherited = preparedTaskFD.load();
  if (inherited < 0) return;
  const bool listing = preparedInUse.load();
  const int fd = openOwnTaskFolder();
  preparedFor.store(::getpid());
  preparedTaskFD.store(fd);
  if (!listing) ::close(inherited);
  preparedInUse.store(false);
}

// The name file relative to the prepared task folder: no walk from the
// root for each thread of a crash report. Reads until the name's closing
// line break (one read) rather than until the end of the file (two).
bool readNameBelowPrepared(rurerecrash_thread_t thread, char* buffer, std::size_t bufferLength) {
  const int directory = ownPreparedTaskFD();
  if (directory < 0) return false;
  char relative[32];
  rurerecrash_format(relative, sizeof relative, "%d/comm", static_cast<int>(thread));
  int fd;
  do {
    fd = ::openat(directory, relative, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t length = 0;
  bool failed = false;
  while (length + 1 < bufferLength) {
    const ssize_t got = ::read(fd, buffer + length, bufferLength - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (buffer[length - 1] == '\n') break;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (failed) return false;
  while (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
  return true;
}

int listFrom(int fd, rurerecrash_thread_t* threads, int capacity, int* total) {
  int count = 0;
  alignas(8) char buffer[1024];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2),
      // type (1), then the zero-terminated name.
      unsigned short recordLength;
      std::memcpy(&recordLength, buffer + offset + 16, sizeof recordLength);
      const char* name = buffer + offset + 19;
      const char* nameEnd = name + std::strlen(name);
      int tid = 0;
      auto [ptr, ec] = std::from_chars(name, nameEnd, tid);
      if (ec == std::errc() && ptr == nameEnd && tid > 0) {
        if (count < capacity) threads[count++] = tid;
        ++*total;
      }
      offset += recordLength;
    }
  }
  return count;
}

}  // namespace

bool mach_thread_name(rurerecrash_thread_t thread, char* buffer, std::size_t bufferLength) {
  if (bufferLength < 2) return false;
  if (readNameBelowPrepared(thread, buffer, bufferLength)) return true;
  char path[64];
  rurerecrash_format(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(thread));
  return rurerecrash_readSmallFile(path, buffer, bufferLength) >= 0;
}

void rurerecrash_prepare_thread_listing() {
  if (preparedTaskFD.load() >= 0) return;
  static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, prepareAgainInChild) == 0;
  (void)forkHandled;
  const pid_t self = ::getpid();
  const int fd = openOwnTaskFolder();
  int expected = -1;
  if (fd < 0) return;
  preparedFor.store(self);
  if (!preparedTaskFD.compare_exchange_strong(expected, fd)) ::close(fd);
}

int rurerecrash_list_threads(rurerecrash_thread_t* threads, int capacity, int* total) {
  *total = 0;
  // The prepared descriptor carries a read position, so only one listing
  // may use it at a time; any other opens a descriptor of its own.
  const int prepared = ownPreparedTaskFD();
  if (prepared >= 0 && !preparedInUse.exchange(true)) {
    int count = -1;
    if (::lseek(prepared, 0, SEEK_SET) == 0) count = listFrom(prepared, threads, capacity, total);
    preparedInUse.store(false);
    if (count >= 0) return count;
    *total = 0;
  }
  const int fd = openOwnTaskFolder();
  if (fd < 0) return -1;
  const int count = listFrom(fd, threads, capacity, total);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return count;
}

namespace {

int openStatus(rurerecrash_thread_t thread) {
  char relative[32];
  rurerecrash_format(relative, sizeof relative, "%d/status", static_cast<int>(thread));
  const int directory = preparedTaskFD.load();
  char path[64] = {};
  if (directory < 0) {
    rurerecrash_format(path, sizeof path, "/proc/self/task/%s", relative);
  }
  int fd;
  do {
    fd = directory >= 0 ? ::openat(directory, relative, O_RDONLY | O_CLOEXEC)
                        : ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool rurerecrash_thread_blocks_signal(rurerecrash_thread_t thread, int signal) {
  if (signal <= 0 || signal > 64) return false;
  const int saved = errno;
  const int fd = openStatus(thread);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  // The mask lines come after the ids and the memory figures, well inside
  // the first few kilobytes.
  char buffer[4096];
  std::size_t length = 0;
  while (length + 1 < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + length, sizeof buffer - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  errno = saved;
  buffer[length] = '\0';
  constexpr char kKey[] = "\nSigBlk:";
  const char* line = std::strstr(buffer, kKey);
  if (line == nullptr) return false;
  const char* digits = line + sizeof kKey - 1;
  const char* end = buffer + length;
  while (digits < end && (*digits == ' ' || *digits == '\t')) ++digits;
  std::uint64_t mask = 0;
  if (std::from_chars(digits, end, mask, 16).ec != std::errc()) return false;
  return (mask & (std::uint64_t{1} << (signal - 1))) != 0;
}
