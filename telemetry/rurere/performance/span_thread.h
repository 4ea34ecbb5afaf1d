// Which thread a span or transaction context was made on: the kernel's thread
// number and the name a span records for it. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace rurere {

// The calling thread's kernel thread id.
std::uint64_t current_span_thread_id();
// "main" on the main thread, else the thread's name ("" when it has none).
std::string current_span_thread_name();

}  // namespace rurere
