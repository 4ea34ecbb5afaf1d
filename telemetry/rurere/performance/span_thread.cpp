/*
 * Asks the kernel for the calling thread's number and the pthread library for its name.
 */
#include "telemetry/rurere/performance/span_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "platform/dispatch/dispatch.h"

namespace rurere {

std::uint64_t current_span_thread_id() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

std::string current_span_thread_name() {
  if (platform::dispatch::mainqueue::isMainThread()) return "main";
  // On Linux the name call needs room for 16 bytes, terminator included.
  std::array<char, 64> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return "";
  return std::string(name.data());
}

}  // namespace rurere
