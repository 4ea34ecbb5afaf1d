/*
 * Turns a C++ type's mangled name into readable text, or returns it unchanged when demangling
 * fails.
 */
#include "telemetry/rurere/device/swift_descriptor.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace rurere {

std::string SwiftDescriptor::typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free, not delete.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) return type.name();
  return demangled.get();
}

}  // namespace rurere
