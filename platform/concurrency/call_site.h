// The calling function's name, captured by a default argument.
//
// g++ gets the full signature from std::source_location; clang 14 (which builds
// the fuzz targets) cannot use libstdc++'s source_location, so it falls back to
// the bare function name.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace platform::concurrency::detail {

struct CallSite {
  const char* function;

#if defined(__cpp_lib_source_location)
  static constexpr CallSite current(std::source_location where = std::source_location::current()) {
    return CallSite{where.function_name()};
  }
#else
  static constexpr CallSite current(const char* function = __builtin_FUNCTION()) {
    return CallSite{function};
  }
#endif
};

}  // namespace platform::concurrency::detail
