// What identifies the SDK's own code in a stack on Linux, where the SDK is
// linked into the program rather than shipped as a folder of its own:
//  - the address range of the section the build puts the SDK's compiled
//    code into ("rurere_text", renamed from .text after the library is
//    archived; the linker provides its bounds);
//  - for code outside it (inline and template functions the compiler
//    emits into each user's own section), the symbol name: a function of
//    the rurere namespace, or instantiated for one of its types.
// Thread-safe; the address test neither allocates nor locks.
#pragma once

#include <cstdint>
#include <string_view>

namespace rurere {

// The bounds of the SDK's code section; {0, 0} when the build made none.
struct RurereSdkCodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
RurereSdkCodeRange sdk_code_range();

// True when the return or instruction address lies in the SDK's section, or
// the nearest dynamic symbol at or below it names SDK code.
bool is_sdk_code_address(std::uintptr_t address);

// True for a mangled (or demangled) name of the rurere namespace or of a
// function instantiated with one of its types.
bool is_sdk_symbol_name(std::string_view name);

}  // namespace rurere
