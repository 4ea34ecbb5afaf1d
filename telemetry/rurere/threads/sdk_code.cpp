#include "telemetry/rurere/threads/sdk_code.h"

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

// Defined by the linker when the section exists; weak, so that a build that
// leaves the SDK's code in .text still links and falls back on names.
extern "C" {
extern const char __start_rurere_text[] __attribute__((weak));
extern const char __stop_rurere_text[] __attribute__((weak));
}

namespace rurere {

RurereSdkCodeRange sdk_code_range() {
  const auto begin = reinterpret_cast<std::uintptr_t>(&__start_rurere_text[0]);
  const auto end = reinterpret_cast<std::uintptr_t>(&__stop_rurere_text[0]);
  if (begin == 0 || end <= begin) return {};
  return {begin, end};
}

bool is_sdk_symbol_name(std::string_view name) {
  if (name.rfind("rurere::", 0) == 0) return true;
  // Mangled: the source name "rurere" is written "6rurere"; a digit before
  // it would make it part of a longer length ("16rurere...").
  for (std::size_t at = name.find("6rurere"); at != std::string_view::npos;
       at = name.find("6rurere", at + 1)) {
    if (at == 0) continue;
    const char before = name[at - 1];
    if (before >= '0' && before <= '9') continue;
    return name.rfind("_Z", 0) == 0;
  }
  return false;
}

bool is_sdk_code_address(std::uintptr_t address) {
  if (address == 0) return false;
  // A return address points after its call; the byte before is inside it.
  const std::uintptr_t inside = address - 1;
  const auto range = sdk_code_range();
  if (range.begin != 0 && inside >= range.begin && inside < range.end) return true;
  // The nearest symbol below may belong to a function the table does not
  // list (a local one of the app): it counts only when it spans the address.
  const BinaryImageCacheReadScope section;  // the symbol's name is read below
  RurereCrashDladdrInfo info{};
  if (!dyld_dladdr(inside, &info) || info.symbolName == nullptr) return false;
  if (inside >= info.symbolAddress + info.symbolSize) return false;
  return is_sdk_symbol_name(info.symbolName);
}

}  // namespace rurere
