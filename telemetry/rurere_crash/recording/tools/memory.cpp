#include "telemetry/rurere_crash/recording/tools/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kProbeChunk = 10240;
constexpr int kProbeSlice = 512;

std::atomic<bool> usePipe{false};

// The process's id, asked of the kernel once rather than on every copy. It
// lives in a page of its own that the kernel clears in every child that
// gets a copy of the address space, however the child was made (fork, or a
// raw clone that runs no fork handlers).
//
// Only a process that cannot have a child sharing its memory yet writes the
// id: this library as it loads, and a child of fork in the fork handler,
// before it runs anything of its own. A child that shares the address space
// (vfork, CLONE_VM) shares the page too, and so reads the id of the process
// whose memory it uses; were it to write its own there, the parent would
// copy from a process that is gone or, after the child's exec, from another
// program. So a process that finds no id (a raw clone's child) asks the
// kernel on every copy, and a copy that fails because the process it names
// no longer exists (a CLONE_VM child whose parent is gone) asks once more
// without keeping the answer. Where the kernel cannot clear the page, the
// id is asked every time.
constexpr std::uintptr_t kNoPage = 1;
std::atomic<std::uintptr_t> pidPage{0};

std::atomic<pid_t>* pidSlot() {
  std::uintptr_t page = pidPage.load(std::memory_order_acquire);
  if (page == 0) {
    // mmap and madvise are plain system calls: fine in a signal handler.
    void* fresh = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::uintptr_t made = kNoPage;
    if (fresh != MAP_FAILED) {
      if (::madvise(fresh, 4096, MADV_WIPEONFORK) == 0) {
        made = reinterpret_cast<std::uintptr_t>(fresh);
      } else {
        ::munmap(fresh, 4096);
      }
    }
    if (pidPage.compare_exchange_strong(page, made, std::memory_order_acq_rel)) {
      page = made;
    } else if (made != kNoPage) {
      ::munmap(reinterpret_cast<void*>(made), 4096);  // another thread's page won
    }
  }
  if (page == kNoPage) return nullptr;
  return reinterpret_cast<std::atomic<pid_t>*>(page);
}

pid_t kernelPid() {
  return static_cast<pid_t>(::syscall(SYS_getpid));
}

void keepOwnPid() {
  if (std::atomic<pid_t>* slot = pidSlot()) slot->store(kernelPid(), std::memory_order_relaxed);
}

// Made and filled when the library loads, before the program's own
// mappings come and go (a page made lazily could land in a hole the
// program just left) and before it can have a child.
[[maybe_unused]] const bool pidKept = [] {
  keepOwnPid();
  return ::pthread_atfork(nullptr, nullptr, keepOwnPid) == 0;
}();

pid_t ownPid() {
  std::atomic<pid_t>* slot = pidSlot();
  const pid_t kept = slot != nullptr ? slot->load(std::memory_order_relaxed) : 0;
  return kept != 0 ? kept : kernelPid();
}

// process_vm_readv on the own process; on ESRCH the id is asked again.
ssize_t readOwnMemory(const iovec* local, unsigned long localCount, const iovec* remote,
                      unsigned long remoteCount) {
  const pid_t kept = ownPid();
  const ssize_t got =
      ::syscall(SYS_process_vm_readv, kept, local, localCount, remote, remoteCount, 0UL);
  if (got >= 0 || errno != ESRCH) return got;
  const pid_t now = kernelPid();
  if (now == kept) return got;
  return ::syscall(SYS_process_vm_readv, now, local, localCount, remote, remoteCount, 0UL);
}

class ErrnoKeeper final {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

bool rangeWraps(const void* memory, std::size_t count) {
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  return start + count < start;
}

// Copies through a fresh pipe: the kernel reads the source on write(2) and
// reports EFAULT for unreadable bytes.
bool copyViaPipe(const void* src, void* dst, std::size_t count) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = true;
  const auto* from = static_cast<const char*>(src);
  auto* to = static_cast<char*>(dst);
  while (count > 0 && ok) {
    // One page at a time, well below the pipe's capacity.
    const std::size_t piece = count < 4096 ? count : 4096;
    ssize_t written;
    do {
      // The raw system call: a sanitizer's wrapper would inspect the source.
      written = ::syscall(SYS_write, fds[1], from, piece);
    } while (written < 0 && errno == EINTR);
    if (written <= 0 || static_cast<std::size_t>(written) != piece) {
      ok = false;
      break;
    }
    std::size_t drained = 0;
    while (drained < piece) {
      const ssize_t got = ::read(fds[0], to + drained, piece - drained);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = false;
        break;
      }
      drained += static_cast<std::size_t>(got);
    }
    from += piece;
    to += piece;
    count -= piece;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

// local describes where the bytes go (possibly one small buffer repeated).
bool copyViaKernel(const void* src, const iovec* local, int localCount, std::size_t count,
                   void* contiguousDst) {
  if (!usePipe.load(std::memory_order_relaxed)) {
    iovec remote{const_cast<void*>(src), count};
    const ssize_t got = readOwnMemory(local, static_cast<unsigned long>(localCount), &remote, 1UL);
    if (got >= 0) return static_cast<std::size_t>(got) == count;
    if (errno != EPERM && errno != ENOSYS) return false;
    usePipe.store(true, std::memory_order_relaxed);
  }
  if (contiguousDst != nullptr) return copyViaPipe(src, contiguousDst, count);
  // A probe: copy slice by slice into the one small buffer.
  const auto* from = static_cast<const char*>(src);
  for (int i = 0; i < localCount; ++i) {
    if (!copyViaPipe(from, local[i].iov_base, local[i].iov_len)) return false;
    from += local[i].iov_len;
  }
  return true;
}

bool copyTwo(const void* src1, void* dst1, std::size_t count1, const void* src2, void* dst2,
             std::size_t count2) {
  if (count1 == 0 || count2 == 0 || rangeWraps(src1, count1) || rangeWraps(src2, count2)) {
    return false;
  }
  if (!usePipe.load(std::memory_order_relaxed)) {
    iovec local[2] = {{dst1, count1}, {dst2, count2}};
    iovec remote[2] = {{const_cast<void*>(src1), count1}, {const_cast<void*>(src2), count2}};
    const ssize_t got = readOwnMemory(local, 2UL, remote, 2UL);
    if (got >= 0) return static_cast<std::size_t>(got) == count1 + count2;
    if (errno != EPERM && errno != ENOSYS) return false;
    usePipe.store(true, std::memory_order_relaxed);
  }
  return copyViaPipe(src1, dst1, count1) && copyViaPipe(src2, dst2, count2);
}

bool copyExact(const void* src, void* dst, std::size_t count) {
  if (count == 0 || rangeWraps(src, count)) return false;
  iovec local{dst, count};
  return copyViaKernel(src, &local, 1, count, dst);
}

// True when all of [memory, memory + count) is readable (count <= kProbeChunk).
bool probe(const void* memory, int count) {
  if (count <= 0 || rangeWraps(memory, static_cast<std::size_t>(count))) return false;
  char scratch[kProbeSlice];
  iovec local[kProbeChunk / kProbeSlice];
  int slices = 0;
  for (int remaining = count; remaining > 0; remaining -= kProbeSlice) {
    local[slices].iov_base = scratch;
    local[slices].iov_len =
        static_cast<std::size_t>(remaining < kProbeSlice ? remaining : kProbeSlice);
    ++slices;
  }
  return copyViaKernel(memory, local, slices, static_cast<std::size_t>(count), nullptr);
}

}  // namespace

bool mem_copy_safely(const void* src, void* dst, int byteCount) {
  ErrnoKeeper keeper;
  if (byteCount <= 0) return false;
  return copyExact(src, dst, static_cast<std::size_t>(byteCount));
}

bool mem_copy_possible() {
  ErrnoKeeper keeper;
  const char readable = 0;
  char copied = 0;
  return copyExact(&readable, &copied, 1);
}

bool mem_copy_two_safely(const void* src1, void* dst1, int byteCount1, const void* src2, void* dst2,
                         int byteCount2) {
  ErrnoKeeper keeper;
  if (byteCount1 <= 0 || byteCount2 <= 0) return false;
  return copyTwo(src1, dst1, static_cast<std::size_t>(byteCount1), src2, dst2,
                 static_cast<std::size_t>(byteCount2));
}

int mem_copy_max_possible(const void* src, void* dst, int byteCount) {
  ErrnoKeeper keeper;
  if (byteCount <= 0) return 0;
  const auto* from = static_cast<const char*>(src);
  auto* to = static_cast<char*>(dst);
  if (!copyExact(from, to, 1)) return 0;
  int copied = 0;
  int window = byteCount;
  while (copied < byteCount && window > 0) {
    if (window > byteCount - copied) window = byteCount - copied;
    if (copyExact(from + copied, to + copied, static_cast<std::size_t>(window))) {
      copied += window;
    } else {
      window /= 2;
    }
  }
  return copied;
}

bool mem_is_readable(const void* memory, int byteCount) {
  ErrnoKeeper keeper;
  if (byteCount <= 0) return false;
  const auto* p = static_cast<const char*>(memory);
  for (int offset = 0; offset < byteCount; offset += kProbeChunk) {
    const int chunk = byteCount - offset < kProbeChunk ? byteCount - offset : kProbeChunk;
    if (!probe(p + offset, chunk)) return false;
  }
  return true;
}

int mem_max_readable_bytes(const void* memory, int tryByteCount) {
  ErrnoKeeper keeper;
  if (tryByteCount <= 0) return 0;
  const auto* p = static_cast<const char*>(memory);
  int readable = 0;
  while (tryByteCount - readable > kProbeChunk) {
    if (!probe(p + readable, kProbeChunk)) break;
    readable += kProbeChunk;
  }
  // Measure the rest (or the chunk that failed) piecewise without a big buffer.
  const int rest = tryByteCount - readable;
  int low = 0;  // bytes known readable after `readable`
  int high = rest < kProbeChunk ? rest : kProbeChunk;
  if (probe(p + readable, high)) return readable + high;
  // Binary search for the readable prefix; readability of a prefix is monotone.
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    if (probe(p + readable, middle)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return readable + low;
}

bool string_is_null_terminated_utf8(const void* memory, int minLength, int maxLength) {
  ErrnoKeeper keeper;
  if (memory == nullptr || maxLength <= 0) return false;
  const auto* base = static_cast<const unsigned char*>(memory);
  unsigned char window[64];
  int windowStart = 0;
  int windowLength = 0;
  auto byteAt = [&](int index, unsigned char* out) -> bool {
    if (index < windowStart || index >= windowStart + windowLength) {
      windowStart = index;
      windowLength = mem_copy_max_possible(base + index, window,
                                           maxLength - index < 64 ? maxLength - index : 64);
      if (windowLength <= 0) return false;
    }
    *out = window[index - windowStart];
    return true;
  };
  for (int i = 0; i < maxLength; ++i) {
    unsigned char c;
    if (!byteAt(i, &c)) return false;
    if (c == 0) return i >= minLength;
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
      continue;
    }
    if (c < 0x80) continue;
    // Well-formed UTF-8 only (no overlong forms, surrogates or values past
    // U+10FFFF): the text goes into JSON that strict readers refuse
    // otherwise.
    int continuation;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      continuation = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation = 2;
      if (c == 0xE0) secondLow = 0xA0;
      if (c == 0xED) secondHigh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      continuation = 3;
      if (c == 0xF0) secondLow = 0x90;
      if (c == 0xF4) secondHigh = 0x8F;
    } else {
      return false;
    }
    for (int k = 0; k < continuation; ++k) {
      if (++i >= maxLength) return false;
      unsigned char next;
      if (!byteAt(i, &next)) return false;
      const unsigned char low = k == 0 ? secondLow : 0x80;
      const unsigned char high = k == 0 ? secondHigh : 0xBF;
      if (next < low || next > high) return false;
    }
  }
  return false;
}

bool string_extract_hex_value(const char* string, int stringLength, std::uint64_t* result) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (string == nullptr) return false;
  for (int i = 0; i + 2 < stringLength; ++i) {
    if (string[i] != '0' || string[i + 1] != 'x' || hexValue(string[i + 2]) < 0) continue;
    std::uint64_t value = 0;
    for (int k = i + 2; k < stringLength; ++k) {
      const int digit = hexValue(string[k]);
      if (digit < 0) break;
      value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    *result = value;
    return true;
  }
  return false;
}

void mem_set_force_pipe_fallback(bool force) {
  usePipe.store(force, std::memory_order_relaxed);
}
