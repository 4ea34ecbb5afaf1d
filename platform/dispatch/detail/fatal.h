// Stops the process on a broken precondition of the dispatch layer.
#pragma once

#include <string_view>

namespace platform::dispatch::detail {

// Writes "dispatch: <message>" to stderr and aborts. Safe from any thread.
[[noreturn]] void fatal(std::string_view message);

}  // namespace platform::dispatch::detail
