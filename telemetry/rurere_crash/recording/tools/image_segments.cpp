/*
 * Asks glibc's _dl_find_object for the mapping around an address and copies its bounds out if the
 * link map matches; span is written only when the result is true.
 */
#include "telemetry/rurere_crash/recording/tools/image_segments.h"

#include <dlfcn.h>

bool image_span_holding(std::uintptr_t address, std::uintptr_t linkMap,
                        RurereCrashImageSpan* span) {
  dl_find_object object{};
  if (::_dl_find_object(reinterpret_cast<void*>(address), &object) != 0) return false;
  if (reinterpret_cast<std::uintptr_t>(object.dlfo_link_map) != linkMap) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  const auto end = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
  // The end is exclusive.
  if (address < start || address >= end) return false;
  *span = {start, end};
  return true;
}
